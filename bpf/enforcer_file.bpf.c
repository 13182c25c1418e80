// SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause)
/* File protection and process tracking (stub programs for now). */
#include "vexa_common.bpf.h"

struct inner_rules {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, INNER_RULES_MAX_ENTRIES);
    __uint(key_size, MAX_STRING_SIZE);
    __uint(value_size, DATA_T_STORED_SIZE);
};

struct {
    __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
    __uint(max_entries, VEXA_HIPS_MAX_ENTRIES);
    __uint(key_size, MAX_STRING_SIZE);
    __uint(value_size, sizeof(__u32));
    __uint(pinning, LIBBPF_PIN_BY_NAME);
    __array(values, struct inner_rules);
} vexa_hips SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, PROC_POOL_MAX_ENTRIES);
    __type(key, __s32);
    __type(value, proc_value);
} proc_pool SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, BUFK_ENTRIES);
    __type(key, __u32);
    __type(value, bufs_k);
} bufk SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, BUFS_PATH_ENTRIES);
    __type(key, __u32);
    __type(value, bufs_t);
} bufs_file SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, BUFS_PATH_ENTRIES);
    __type(key, __u32);
    __type(value, __u32);
} bufs_off_file SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, RINGBUF_BYTES);
} rb_file SEC(".maps");

SEC("lsm/file_open")
int BPF_PROG(file_open, struct file *file) { return 0; }
SEC("lsm/path_unlink")
int BPF_PROG(file_unlink, const struct path *dir, struct dentry *dentry) { return 0; }
SEC("lsm/path_rmdir")
int BPF_PROG(file_rmdir, const struct path *dir, struct dentry *dentry) { return 0; }
SEC("lsm/path_mkdir")
int BPF_PROG(file_mkdir, const struct path *dir, struct dentry *dentry, umode_t mode) { return 0; }
SEC("lsm/path_mknod")
int BPF_PROG(file_create, const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev) { return 0; }
SEC("lsm/path_rename")
int BPF_PROG(file_rename_old, const struct path *od, struct dentry *o, const struct path *nd, struct dentry *n) { return 0; }
SEC("lsm/path_rename")
int BPF_PROG(file_rename_new, const struct path *od, struct dentry *o, const struct path *nd, struct dentry *n) { return 0; }
SEC("lsm/bprm_check_security")
int BPF_PROG(proc_exec, struct linux_binprm *bprm, int ret) { return ret; }
SEC("lsm/inode_setattr")
int BPF_PROG(file_setattr, struct dentry *dentry, struct iattr *attr) { return 0; }
SEC("lsm/inode_setattr")
int BPF_PROG(file_setattr_idmap, struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr) { return 0; }
SEC("lsm/task_kill")
int BPF_PROG(kill_process, struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred) { return 0; }
SEC("kretprobe/copy_process")
int BPF_KRETPROBE(handle_copy_process, struct task_struct *task) { return 0; }
SEC("kprobe/__x64_sys_execve")
int BPF_KPROBE(kprobe__execve, struct pt_regs *regs) { return 0; }
SEC("kprobe/security_bprm_check")
int BPF_KPROBE(handle_security_bprm_check, struct linux_binprm *bprm) { return 0; }
SEC("kprobe/security_file_open")
int BPF_KPROBE(handle_open, struct file *file) { return 0; }
SEC("kprobe/do_exit")
int BPF_KPROBE(do_process_exit, long code) { return 0; }

VEXA_LICENSE;
