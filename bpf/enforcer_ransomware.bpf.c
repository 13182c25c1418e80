// SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause)
/* Decoy protection (stub programs for now). */
#include "vexa_common.bpf.h"

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, BUFK_WC_ENTRIES);
    __type(key, __u32);
    __type(value, bufs_k_ransomware);
} bufk_wc SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, BUFS_PATH_ENTRIES);
    __type(key, __u32);
    __type(value, bufs_t);
} bufs_ransomware SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, BUFS_PATH_ENTRIES);
    __type(key, __u32);
    __type(value, __u32);
} bufs_off_ransomware SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, WC_DECOY_MAX_ENTRIES);
    __type(key, bufs_k_ransomware);
    __type(value, __u32);
} wc_decoy SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, WHITE_APP_RANSOM_MAX_ENTRIES);
    __type(key, bufs_k_ransomware);
    __type(value, __u32);
} white_app_ransom SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, RANSOM_BAIT_NAME_MAX_ENTRIES);
    __type(key, __u32);
    __type(value, bufs_k_ransomware);
} ransom_bait_name SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, RANSOM_FILE_CREATE_MAX_ENTRIES);
    __type(key, __u32);
    __type(value, __u64);
} ransom_file_create SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, RINGBUF_BYTES);
} rb_ransomware SEC(".maps");

SEC("lsm/path_unlink")
int BPF_PROG(ransom_unlink, const struct path *dir, struct dentry *dentry) { return 0; }
SEC("lsm/file_open")
int BPF_PROG(ransom_file_open, struct file *file) { return 0; }
SEC("lsm/path_rename")
int BPF_PROG(ransom_rename_old, const struct path *od, struct dentry *o, const struct path *nd, struct dentry *n) { return 0; }
SEC("lsm/path_rename")
int BPF_PROG(ransom_rename_new, const struct path *od, struct dentry *o, const struct path *nd, struct dentry *n) { return 0; }
SEC("lsm/inode_create")
int BPF_PROG(ransom_create, struct inode *dir, struct dentry *dentry, umode_t mode) { return 0; }

VEXA_LICENSE;
