/* SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause) */
/*
 * Records, keys and numbers shared by the kernel programs and user space.
 *
 * Plain C, included by the BPF sources (after vmlinux.h) and by C and C++
 * user-space code. Every record that crosses the kernel/user border is
 * declared here once, with compile-time checks of its size and of every
 * field offset. All integers are little-endian (x86-64); every text is a
 * fixed-size byte array holding the text, a NUL and NUL bytes up to its end.
 */
#ifndef VEXA_BPF_VEXA_RECORDS_H
#define VEXA_BPF_VEXA_RECORDS_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#ifdef __cplusplus
#define VEXA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VEXA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define VEXA_OFFSETOF(type, field) __builtin_offsetof(type, field)

/* ---- sizes ---------------------------------------------------------- */

/* Every path, key and text: at most 255 characters and a NUL. */
#define MAX_STRING_SIZE 256
/* Per-CPU scratch buffers. */
#define MAX_PERCPU_BUFSIZE 32768

/* ---- map sizes ------------------------------------------------------ */

#define VEXA_HIPS_MAX_ENTRIES 256        /* objects in vexa_hips */
#define INNER_RULES_MAX_ENTRIES 256      /* subjects per object */
#define HIPS_TREE_MAX_ENTRIES 16384     /* directories above protected objects in hips_tree */
#define PROC_POOL_MAX_ENTRIES 8192       /* processes tracked */
#define PROC_POOLS_ENTRIES 3             /* per-CPU process entry scratch */
#define SCRIPT_FILES_MAP_MAX_ENTRIES 256 /* remembered shell scripts */
#define SCRIPT_FILES_ENTRIES 5           /* per-CPU script scratch */
#define BUFS_ENTRIES 5                   /* per-CPU 32 KiB scratch */
#define BUFK_ENTRIES 8                   /* per-CPU key scratch, file object */
#define BUFS_PATH_ENTRIES 2              /* per-CPU path builder buffers and offsets */
#define RINGBUF_BYTES 262144             /* rb_file, rb_ransomware, rb */
#define WC_DECOY_MAX_ENTRIES 1024
#define WHITE_APP_RANSOM_MAX_ENTRIES 10
#define RANSOM_BAIT_NAME_MAX_ENTRIES 2
#define RANSOM_FILE_CREATE_MAX_ENTRIES 2
#define BUFK_WC_ENTRIES 4 /* per-CPU key scratch, ransomware object */
/* rb_drops: one per-CPU count of the records the object's ring buffer could not take. */
#define RB_DROPS_ENTRIES 1
#define RB_DROPS_KEY 0

/* ---- rule bits ------------------------------------------------------ */

/* filemask: operations a rule entry permits. */
#define RULE_EXEC 0x01
#define RULE_WRITE 0x02
#define RULE_READ 0x04
#define RULE_DELETE 0x08
#define RULE_CREATE 0x10
#define RULE_KILL 0x20 /* in a "global" entry: the object's processes resist signals */
#define RULE_ALL 0x40
#define RULE_MV 0x80

/* defensemask: what a forbidden access leads to. */
#define DENY_BLOCK 0x01 /* refuse and report */
#define DENY_MON 0x02   /* allow and report */

/* Fixed inner keys (subjects) of every object's rule map. */
#define RULE_KEY_GLOBAL "global"
#define RULE_KEY_ALL "all"

/* ---- modules and operations ----------------------------------------- */

#define MODULE_FILE_PROTECT 1
#define MODULE_RANSOMWARE 2

/* Operations reported by the file-protection programs (module 1). */
#define FILE_OP_CHMOD 0 /* no kernel program reports it */
#define FILE_OP_READ 1
#define FILE_OP_WRITE 2
#define FILE_OP_EXEC 3
#define FILE_OP_DELETE 4
#define FILE_OP_CREATE 5
#define FILE_OP_KILL 6
#define FILE_OP_MV 7

/* Operations reported by the ransomware programs (module 2). */
#define _SYS_OPEN 2
#define _SYS_UNLINK 87
#define _SYS_RENAME 666

/*
 * What the kernel did with a reported access (sec_event_t.decision).
 * Readers take the action of an event from this field.
 */
#define VEXA_DECISION_BLOCK 1   /* refused */
#define VEXA_DECISION_MONITOR 2 /* reported and allowed */
#define VEXA_DECISION_KILL 3    /* refused and the acting process killed (ransomware) */

/*
 * Debug lines of the kernel programs in the kernel trace log
 * (vexa_trace_level, a constant the loader may set before loading):
 * VEXA_TRACE_OFF none; VEXA_TRACE_EVENTS failures, process tracking and
 * decoy events; VEXA_TRACE_ALL also the trust walk of every protected
 * access, which costs on every access to a protected object.
 */
#define VEXA_TRACE_OFF 0
#define VEXA_TRACE_EVENTS 1
#define VEXA_TRACE_ALL 2

/* Results of the LSM programs. */
#define VEXA_ALLOW 0
#define VEXA_EACCES (-13)

/* Signal modes of the signal program. */
#define PROCESS_CAN_TERMINATE 0x1
#define PROCESS_SIGNAL_NO_TERMINATE 0x800 /* continue (18) or stop (19) */

/* Monitor record event ids. */
#define MONITOR_EVENT_EXIT 1

/* ---- ransomware ----------------------------------------------------- */

/* type texts of bufs_k_ransomware keys */
#define DIV_FILE_NAME "name"
#define DIV_WHITE_LIST "wannacry_white"
#define DIV_RELEASE_FILE_OPEN_APP "file_open_release"
#define DIV_RELEASE_APP "create_release"
#define DIV_SWAP_FILE_NAME "swap_file_name"

/* wc_decoy value of a decoy whose writer is also killed. */
#define ACTION_BLOCK 1
/* Deleting a decoy is refused this long after a bait-named file was created. */
#define SIXTY_SECONDS 60000000000ULL
/* Bait names are compared over this many characters. */
#define BAIT_NAME_CMP_LEN 17
/* ransom_bait_name keys */
#define RANSOM_BAIT_NAME_KEY_1 1
#define RANSOM_BAIT_NAME_KEY_2 2
/* ransom_file_create key */
#define RANSOM_FILE_CREATE_KEY 1

/* ---- fixed program paths ---------------------------------------------- */

#define VEXA_INSTALL_DIR "/opt/Vexa"
#define VEXA_INSTALL_DIR_SLASH "/opt/Vexa/"
#define VEXA_MAIN_PROGRAM "/opt/Vexa/bin/VexaMain"
/* Descendants of this program may signal protected processes. */
#define VEXA_SIGNAL_ANCESTOR "/opt/Vexa/bin/Vexa"
#define VEXA_LINEAGE_DOCKERD "/usr/bin/dockerd"
#define VEXA_LINEAGE_CONTAINERD "/usr/bin/containerd"

/* ---- records ---------------------------------------------------------- */

/*
 * Rule value. The kernel's view is 8 bytes; the inner rule maps store the
 * first DATA_T_STORED_SIZE (vermask, defensemask, filemask).
 */
typedef struct data_t {
  __u32 vermask;    /* rule version; meaningful only in the "global" entry */
  __u8 defensemask; /* DENY_* */
  __u8 filemask;    /* RULE_* */
  __u8 pad[2];
} data_t;
#define DATA_T_STORED_SIZE 6

/* Object key of vexa_hips, subject key of an inner rule map, scratch keys. */
typedef struct bufs_k {
  char path[MAX_STRING_SIZE];
} bufs_k;

/*
 * Key filters of vexa_hips, so that the programs look up only keys that may
 * be present (most operations concern objects without rules, and a lookup
 * hashes the whole 256-byte key):
 * - bits: one bit for each object key, chosen by the key's length and its
 *   last eight characters;
 * - pairs: one bit for each key's last component (the text after its last
 *   "/") together with the component before it (none for a key of one
 *   component), chosen by both components' lengths and first eight
 *   characters. When no component of an object's path has its bit set
 *   together with the component above it (or with none, for the topmost),
 *   neither the object nor any of its directories can be a key, and no path
 *   needs building;
 * - all: the bit of `bits` for each object key whose rule map may hold an
 *   "all" entry, so that the programs skip that lookup for the others.
 * A clear bit means no such key (or entry) is present. User space sets a
 * key's bits before it inserts the key (or the entry), and clears bits only
 * by rebuilding the whole filter from the keys and entries present.
 */
#define HIPS_KEY_FILTER_BITS 16
#define HIPS_KEY_FILTER_WORDS ((1u << HIPS_KEY_FILTER_BITS) / 64)
typedef struct hips_key_filter {
  __u64 bits[HIPS_KEY_FILTER_WORDS];
  __u64 pairs[HIPS_KEY_FILTER_WORDS];
  __u64 all[HIPS_KEY_FILTER_WORDS];
} hips_key_filter;

/*
 * The filter bit of a key of `len` characters whose last eight characters,
 * read as a little-endian word, are `tail` (for keys under eight
 * characters: all of them, zero-extended).
 */
static inline __attribute__((always_inline)) __u32 hips_key_filter_bit(__u64 tail, __u32 len) {
  __u64 h = (tail + (__u64)len * 0x9E3779B97F4A7C15ULL) * 0xD6E8FEB86659FD93ULL;
  return (__u32)(h >> (64 - HIPS_KEY_FILTER_BITS));
}

/*
 * The name bit of a component of `len` characters whose first eight
 * characters, read as a little-endian word, are `head` (for shorter names:
 * all of them, zero-extended).
 */
static inline __attribute__((always_inline)) __u32 hips_name_filter_bit(__u64 head, __u32 len) {
  __u64 h = (head ^ ((__u64)len * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
  return (__u32)(h >> (64 - HIPS_KEY_FILTER_BITS));
}

/*
 * The pair bit of a key's last component (`len` characters beginning with
 * `head`, as for hips_name_filter_bit) and the component before it
 * (`parent_len` characters beginning with `parent_head`; 0 and 0 when the
 * key has one component: no component is empty).
 */
static inline __attribute__((always_inline)) __u32 hips_pair_filter_bit(__u64 head, __u32 len, __u64 parent_head,
                                                                         __u32 parent_len) {
  __u64 h = (head ^ ((__u64)len * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 29;
  h = (h + parent_head + (__u64)parent_len * 0x165667B19E3779F9ULL) * 0xD6E8FEB86659FD93ULL;
  return (__u32)(h >> (64 - HIPS_KEY_FILTER_BITS));
}

/*
 * Name filter of the ransomware programs (wc_name_filter, one entry):
 * - bits: one bit for each decoy name (each "name" entry of wc_decoy),
 *   chosen by the name's length and first eight characters. When a file's
 *   name has its bit clear, no decoy has that name and the programs build
 *   no key for it;
 * - baits: one bit for each bait name (ransom_bait_name), chosen by its
 *   first eight characters alone: a created name that matches a bait
 *   begins with the same eight characters (both zero-padded).
 * User space sets a name's bit before it inserts the name, and clears bits
 * only by rebuilding the whole filter from the names present.
 */
#define RANSOM_NAME_FILTER_BITS 12
#define RANSOM_NAME_FILTER_WORDS ((1u << RANSOM_NAME_FILTER_BITS) / 64)
typedef struct ransom_name_filter {
  __u64 bits[RANSOM_NAME_FILTER_WORDS];
  __u64 baits[RANSOM_NAME_FILTER_WORDS];
} ransom_name_filter;

/* The filter bit of a name of `len` characters beginning with `head` (as for hips_name_filter_bit). */
static inline __attribute__((always_inline)) __u32 ransom_name_filter_bit(__u64 head, __u32 len) {
  return hips_name_filter_bit(head, len) >> (HIPS_KEY_FILTER_BITS - RANSOM_NAME_FILTER_BITS);
}

/* The bait bit of a name beginning with `head` (whatever its length). */
static inline __attribute__((always_inline)) __u32 ransom_bait_filter_bit(__u64 head) {
  return ransom_name_filter_bit(head, 0);
}

/* Process-table entry of proc_pool, keyed by the thread-group id (s32). */
typedef struct proc_value {
  __u32 fileauth;                   /* filemask of the entry that last made the process trusted */
  __s32 ppid;                       /* parent's thread-group id */
  __s32 version;                    /* rule version for which is_trust was found; 0 = none */
  __s32 is_trust;                   /* 1 when trusted for (version, trust_path) */
  char pid_path[MAX_STRING_SIZE];   /* identity: executable or script path */
  char trust_path[MAX_STRING_SIZE]; /* object key the trust was found for */
  __u32 flags;                      /* PROC_FLAG_* */
  __u32 trust_gen;                  /* kernel id of the rule map the trust was found in */
  __u64 start;                      /* start of the process, in clock ticks since boot (as /proc shows it) */
  __u64 pstart;                     /* start of the parent named by ppid, likewise; 0 = unknown */
} proc_value;

/*
 * proc_value.flags.
 * PROC_FLAG_TAINTED: the process runs code its identity does not vouch for
 * (an executable mapping of a file a user other than root owns or others may
 * write, a tracer, an executable reached through a mount an unprivileged user
 * made); it is decided as a subject that no rule names and gets no allow-list.
 * Children inherit it; an exec clears it unless the new program is tainted too.
 * PROC_FLAG_SCRIPT: pid_path is a shell's script, which is never matched
 * against the allow-list of the agent and the container runtimes.
 * PROC_FLAG_OTHER_NS: pid_path is a path in a mount namespace other than the
 * host's (a container's own /usr/bin/containerd); it is not matched against
 * that allow-list either.
 */
#define PROC_FLAG_TAINTED 0x1
#define PROC_FLAG_SCRIPT 0x2
#define PROC_FLAG_OTHER_NS 0x4

/* One report in rb_file / rb_ransomware. */
typedef struct sec_event_t {
  __u32 pid;                    /* thread-group id of the acting process */
  __u32 ppid;                   /* thread id of its parent task */
  __u32 uid;                    /* real user id */
  __u32 module_id;              /* MODULE_* */
  __u32 event_id;               /* FILE_OP_* or _SYS_* */
  char path[MAX_STRING_SIZE];   /* object */
  char source[MAX_STRING_SIZE]; /* subject */
  char comm[16];
  __u32 decision; /* VEXA_DECISION_* */
} sec_event_t;

/* Key of wc_decoy and white_app_ransom, value of ransom_bait_name. */
typedef struct bufs_k_ransomware {
  char path[MAX_STRING_SIZE];
  char type[MAX_STRING_SIZE];
} bufs_k_ransomware;

/* Record of the monitor ring buffer rb. */
typedef struct monitor_event {
  __s32 pid;
  __s32 ppid;
  __s32 event_id; /* MONITOR_EVENT_EXIT */
} monitor_event;

/* 32 KiB scratch records. */
typedef struct buf_t {
  char buf[MAX_PERCPU_BUFSIZE];
} buf_t;
typedef struct bufs_t {
  char buf[MAX_PERCPU_BUFSIZE];
} bufs_t;
typedef struct script_file_t {
  char buf[MAX_PERCPU_BUFSIZE];
} script_file_t;

/*
 * Program variants per hook signature. The loader keeps exactly one of each
 * pair, chosen from the running kernel's BTF (the number of parameters of
 * the hook's bpf_lsm_* prototype), and displays it under the first name:
 *   file_setattr        inode_setattr(dentry, attr)         kernels before 6.3
 *   file_setattr_idmap  inode_setattr(idmap, dentry, attr)  6.3 and later
 */
#define VEXA_SETATTR_HOOK_FUNC "bpf_lsm_inode_setattr"
#define VEXA_SETATTR_PARAMS_PLAIN 2
#define VEXA_SETATTR_PARAMS_IDMAP 3

/* ---- layout checks ------------------------------------------------------ */

VEXA_STATIC_ASSERT(sizeof(data_t) == 8, "data_t size");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(data_t, vermask) == 0, "data_t.vermask");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(data_t, defensemask) == 4, "data_t.defensemask");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(data_t, filemask) == 5, "data_t.filemask");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(data_t, pad) == DATA_T_STORED_SIZE, "data_t stored part");

VEXA_STATIC_ASSERT(sizeof(bufs_k) == 256, "bufs_k size");
VEXA_STATIC_ASSERT(sizeof(hips_key_filter) == 24576, "hips_key_filter size");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(hips_key_filter, pairs) == 8192, "hips_key_filter.pairs");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(hips_key_filter, all) == 16384, "hips_key_filter.all");

VEXA_STATIC_ASSERT(sizeof(proc_value) == 552, "proc_value size");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, fileauth) == 0, "proc_value.fileauth");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, ppid) == 4, "proc_value.ppid");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, version) == 8, "proc_value.version");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, is_trust) == 12, "proc_value.is_trust");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, pid_path) == 16, "proc_value.pid_path");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, trust_path) == 272, "proc_value.trust_path");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, flags) == 528, "proc_value.flags");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, trust_gen) == 532, "proc_value.trust_gen");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, start) == 536, "proc_value.start");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(proc_value, pstart) == 544, "proc_value.pstart");

VEXA_STATIC_ASSERT(sizeof(sec_event_t) == 552, "sec_event_t size");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(sec_event_t, pid) == 0, "sec_event_t.pid");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(sec_event_t, ppid) == 4, "sec_event_t.ppid");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(sec_event_t, uid) == 8, "sec_event_t.uid");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(sec_event_t, module_id) == 12, "sec_event_t.module_id");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(sec_event_t, event_id) == 16, "sec_event_t.event_id");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(sec_event_t, path) == 20, "sec_event_t.path");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(sec_event_t, source) == 276, "sec_event_t.source");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(sec_event_t, comm) == 532, "sec_event_t.comm");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(sec_event_t, decision) == 548, "sec_event_t.decision");

VEXA_STATIC_ASSERT(sizeof(bufs_k_ransomware) == 512, "bufs_k_ransomware size");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(bufs_k_ransomware, path) == 0, "bufs_k_ransomware.path");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(bufs_k_ransomware, type) == 256, "bufs_k_ransomware.type");

VEXA_STATIC_ASSERT(sizeof(monitor_event) == 12, "monitor_event size");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(monitor_event, pid) == 0, "monitor_event.pid");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(monitor_event, ppid) == 4, "monitor_event.ppid");
VEXA_STATIC_ASSERT(VEXA_OFFSETOF(monitor_event, event_id) == 8, "monitor_event.event_id");

VEXA_STATIC_ASSERT(sizeof(buf_t) == MAX_PERCPU_BUFSIZE, "buf_t size");
VEXA_STATIC_ASSERT(sizeof(bufs_t) == MAX_PERCPU_BUFSIZE, "bufs_t size");
VEXA_STATIC_ASSERT(sizeof(script_file_t) == MAX_PERCPU_BUFSIZE, "script_file_t size");

#endif /* VEXA_BPF_VEXA_RECORDS_H */
