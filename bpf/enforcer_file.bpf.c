// SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause)
/*
 * File protection and process tracking.
 *
 * The LSM programs decide file opens, creations, deletions, renames and
 * program starts against the rules in vexa_hips (one inner map of subjects
 * per protected object), guard the install tree's attributes and protected
 * processes against signals, and report refused or monitored accesses in
 * rb_file. The probes keep the process table proc_pool: parent and
 * identity of every process, used for the lineage allow-list and for
 * rights passed down from an ancestor that a rule names.
 *
 * Decisions are ordered so that an operation on an object without rules
 * pays only for one walk up its dentries that tests each component's name
 * against the filter of the keys' last components: no path is built and no
 * map is hashed. Where a name may end a key, the object path is built and
 * vexa_hips is looked up only for the keys the key filter lets through.
 * The rest runs only when the object or one of its directories has rules,
 * and the lineage allow-list walk only when the rules would refuse, report
 * or cache trust: the same decisions and reports as checking the allow-list
 * first.
 */
#include "vexa_common.bpf.h"

/* An object's rules: subject key -> the 6 stored bytes of data_t. */
struct inner_rules {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, INNER_RULES_MAX_ENTRIES);
  __uint(key_size, MAX_STRING_SIZE);
  __uint(value_size, DATA_T_STORED_SIZE);
};

/* Object key -> inner rule map. Created and pinned by user space first. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
  __uint(max_entries, VEXA_HIPS_MAX_ENTRIES);
  __uint(key_size, MAX_STRING_SIZE);
  __uint(value_size, sizeof(__u32));
  __uint(pinning, LIBBPF_PIN_BY_NAME);
  __array(values, struct inner_rules);
} vexa_hips SEC(".maps");

/*
 * Directory key -> the rules of moving everything protected below it: for
 * each directory above protected objects, user space merges the objects'
 * rules into one map whose entries grant the move right only where every
 * object below grants it (see RuleMaps). Renaming or removing such a
 * directory is decided against it, since it moves or removes those objects
 * with it. Created by user space first; allocated as entries are added.
 */
struct tree_rules {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, INNER_RULES_MAX_ENTRIES);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(key_size, MAX_STRING_SIZE);
  __uint(value_size, DATA_T_STORED_SIZE);
};
struct {
  __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
  __uint(max_entries, HIPS_TREE_MAX_ENTRIES);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(key_size, MAX_STRING_SIZE);
  __uint(value_size, sizeof(__u32));
  __array(values, struct tree_rules);
} hips_tree SEC(".maps");

/* Key filter of vexa_hips (see hips_key_filter). Created by user space first. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, hips_key_filter);
} hips_filter SEC(".maps");

/*
 * The rules generation: raised by user space (through a mapping of the map)
 * after every change of vexa_hips or of a rule map, so a verdict taken
 * under one generation is known to hold only while it lasts. Created by
 * user space first.
 */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __uint(map_flags, BPF_F_MMAPABLE);
  __type(key, __u32);
  __type(value, __u64);
} rules_gen SEC(".maps");

static __always_inline __u64 rules_gen_now(void) {
  __u32 zero = 0;
  const __u64* g = bpf_map_lookup_elem(&rules_gen, &zero);
  return g ? *(const volatile __u64*)g : 0;
}

/*
 * What names a kept path without building it: the opened file's mount and
 * dentry, with what tells that they still name the same path. While the
 * kernel's rename and mount sequence counts have not moved, no dentry was
 * moved or renamed and no mount was made, moved, detached or freed. The
 * dentry may still have been freed and its memory used for another one:
 * then its inode (address, number, generation), its parent (address, and
 * the parent's inode) and its name's hash and length tell it from the one
 * kept. The inode has one link when kept and when found again, and no name
 * of an inode with more than one link was removed in between (names_gen),
 * so its only name is the one it had: the path that was decided. Whether
 * the caller runs as root changes what a path through a user's mount is.
 * All zero (mnt 0) when the open cannot be named this way.
 */
struct open_pair {
  __u64 mnt;
  __u64 dentry;
  __u64 inode;
  __u64 ino;
  __u64 generation;
  __u64 parent;
  __u64 parent_inode;
  __u64 parent_ino;
  __u64 hash_len;
  __u64 seqs; /* the rename count in the low half, the mount count in the high one */
  __u64 names_gen;
  __u64 root;
};
#define OPEN_PAIR_WORDS (sizeof(struct open_pair) / sizeof(__u64))
_Static_assert(sizeof(struct open_pair) == 12 * sizeof(__u64), "open_pair is whole words");

/*
 * The last opens a thread was allowed by the rules, so that opening one of
 * the same paths again skips the rule lookups: valid while the rules
 * generation, the thread's program (its exec count), its mount namespace
 * and its process entry's identity and flags are what they were. Two paths
 * are kept, so that a thread that works on two protected files in turn
 * (a copy, a compare) finds both. Only the thread itself reads and writes it.
 */
#define OPEN_VERDICT_PATHS 2

struct open_verdict_path {
  __u32 ops; /* the FILE_OP_* allowed; 0: none */
  __u32 pad;
  struct open_pair pair; /* how the path was last opened; mnt 0: not known */
  char object[MAX_STRING_SIZE];
};
struct open_verdict {
  __u64 gen; /* rules_gen it was taken under; 0: none */
  __u64 exec_id;
  __u64 mnt_ns; /* the thread's mount namespace, in which all paths were named */
  __u32 flags;
  __u32 next; /* the path to replace when a new one is kept */
  char identity[MAX_STRING_SIZE];
  struct open_verdict_path paths[OPEN_VERDICT_PATHS];
  struct open_pair now; /* the pair of the open being decided (open_pair_read) */
};
struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct open_verdict);
} open_verdicts SEC(".maps");

/*
 * Raised (file_names) whenever a name of an inode with more than one link
 * is removed, before it is: a kept (mount, dentry) pair then no longer
 * vouches for its path. Raised (file_names_rmdir) before any directory is
 * removed as well: an entry of dir_clears or object_clears then no longer
 * vouches for the path it names.
 */
__u64 names_gen = 0;

/* The kernel's rename and mount sequence counts (the first word of each seqlock). */
extern const void rename_lock __ksym __weak;
extern const void mount_lock __ksym __weak;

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

#define VEXA_PATH_BUFS bufs_file
#include "vexa_path.bpf.h"

/*
 * The two sequence words now, the rename count in the low half and the
 * mount count in the high one; odd (1) while either is being changed, or
 * when they cannot be read.
 */
static __always_inline __u64 tree_seqs(void) {
  if (!&rename_lock || !&mount_lock) return 1;
  __u32 renames, mounts;
  if (vexa_typed_reads()) {
    /* the sequence word leads the seqlock */
    renames = vexa_typed(struct seqcount, &rename_lock)->sequence;
    mounts = vexa_typed(struct seqcount, &mount_lock)->sequence;
  } else {
    __u32 word = 1;
    if (bpf_probe_read_kernel(&word, sizeof(word), &rename_lock)) return 1;
    renames = word;
    if (bpf_probe_read_kernel(&word, sizeof(word), &mount_lock)) return 1;
    mounts = word;
  }
  if ((renames | mounts) & 1) return 1;
  return (__u64)renames | (__u64)mounts << 32;
}

/*
 * Mounts whose path above their mount point the name walk found clear: no
 * pair of it may end a key. A file's walk that reaches the root of such a
 * mount then only tests its last pair, the component below the mount's
 * root with the mount point's name, instead of crossing the mounts above
 * (see vexa_mount_names_clear). An entry holds under the epoch read before
 * its walk, as those of dir_clears and object_clears do (see clear_epoch):
 * no rename, no mount change, no new key since, the same caller's mount
 * namespace. Only walks of callers in a namespace of the initial user
 * namespace, through mounts of their own namespace, make entries. The
 * table is shared by all processors, one entry per slot; an entry is only
 * taken when its check word sums its other words, which fails for a slot
 * that two wrote at once.
 */
struct mount_clear {
  __u64 mnt;
  __u64 epoch;
  __u64 head; /* the mount point's name: its first eight characters, and its length */
  __u64 len;
  __u64 check;
};
#define MOUNT_CLEAR_SLOTS 16
static struct mount_clear mount_clears[MOUNT_CLEAR_SLOTS];

static __always_inline volatile struct mount_clear* mount_clear_slot(__u64 mnt) {
  return &mount_clears[(mnt * 0x9E3779B97F4A7C15ULL) >> 60];
}

/*
 * The check word of an entry of mount_clears, dir_clears or object_clears, folded in word
 * by word in the order of the struct: clear_sum_in(clear_sum_in(
 * CLEAR_SUM_SEED, first, 0), second, 1) and so on, ended by clear_sum_end.
 */
#define CLEAR_SUM_SEED 0xC2B2AE3D27D4EB4FULL
static __always_inline __u64 clear_sum_in(__u64 h, __u64 word, int odd) {
  return (h ^ word) * (odd ? 0xD6E8FEB86659FD93ULL : 0x9E3779B97F4A7C15ULL);
}
static __always_inline __u64 clear_sum_end(__u64 h) { return (h ^ (h >> 29)) | 2; }

/* Whether the entry's word at `at` is `want`; the word is folded into the check word *h (see clear_sum_in). */
static __always_inline bool clear_take(const volatile __u64* at, __u64 want, __u64* h, int odd) {
  __u64 v = *at;
  *h = clear_sum_in(*h, v, odd);
  return v == want;
}

/* Writes `word` to `to` and folds it into the check word `h` (see clear_sum_in). */
static __always_inline __u64 clear_put(volatile __u64* to, __u64 word, __u64 h, int odd) {
  *to = word;
  return clear_sum_in(h, word, odd);
}

/*
 * Paths the name walk found clear: no pair of them may end a key. Two
 * tables of the same entries. object_clears names files (and other
 * objects with one link) whose whole path is clear: an open of such a file
 * needs no name test at all. dir_clears names directories whose path from
 * the directory's own name up is clear: the walk of an object in such a
 * directory tests the object's name with the directory's and stops there
 * (see object_without_rules), so an open in a deep tree costs two steps
 * instead of one per component.
 *
 * An entry names its dentry and mount. The dentry may have been freed and
 * its memory used for another one since: the inode's number and
 * generation and the name's hash and length tell the two apart (the
 * kernel salts the hash with the parent, so a move to another parent
 * changes it too), and names_gen, raised before any directory or name of
 * an inode with more than one link is removed, tells that the one entered
 * may be gone. Files are only entered while their inode has one name, so
 * that no other name of it can take the freed dentry's memory.
 *
 * An entry holds under its epoch (see clear_epoch): the sequence words (no
 * rename, no mount change), the rules generation, names_gen and the
 * caller's mount namespace read before its walk. Only walks of callers in
 * a namespace of the initial user namespace, through mounts of their own
 * namespace, make entries. Shared by all processors, one entry per slot;
 * an entry is only taken when its check word sums its other words, which
 * fails for a slot that two wrote at once. Everything a lookup compares
 * comes from the caller's own registers, never from scratch that another
 * task could write in between.
 */
struct path_clear {
  __u64 dentry;
  __u64 mnt;
  __u64 ident; /* the inode's number, its generation folded into the high half */
  __u64 hash_len;
  __u64 epoch;
  __u64 check;
};
_Static_assert(sizeof(struct path_clear) == 6 * sizeof(__u64), "path_clear is whole words");
#define DIR_CLEAR_SLOTS 256
#define OBJECT_CLEAR_SLOTS 1024
static struct path_clear dir_clears[DIR_CLEAR_SLOTS];
static struct path_clear object_clears[OBJECT_CLEAR_SLOTS];

static __always_inline __u64 path_clear_hash(__u64 dentry, __u64 mnt) {
  return (dentry ^ (mnt >> 4)) * 0x9E3779B97F4A7C15ULL;
}

/*
 * The address of a kernel object as a plain number, to key the tables
 * with: its distance from a fixed address of this object's own data (the
 * difference of two pointers is the one form in which the verifier lets a
 * pointer become a number).
 */
static __always_inline __u64 addr_word(const void* p) { return (__u64)p - (__u64)&names_gen; }

/*
 * What an entry holds under, read now: the sequence words, the rules
 * generation, names_gen and the caller's mount namespace `own_ns`, folded
 * into one word, which is never 0 or 1 (two different states fold to the
 * same word with a chance of about 2^-62). 0 when no entry may be taken:
 * a rename or mount change in progress. The namespace is folded in by its
 * address: a namespace is only freed after its mounts are detached, which
 * moves the mount sequence count, so a later namespace at the same address
 * folds to another word. Entries are only made under the epoch of a
 * namespace of the initial user namespace (see vexa_object_clear_answer);
 * a namespace keeps its user namespace for life, so the epoch of a caller
 * in another one matches none of them, and a take needs no test of it.
 */
static __always_inline __u64 clear_epoch(struct mnt_namespace* own_ns) {
  if (!own_ns) return 0;
  __u64 seqs = tree_seqs();
  if (seqs & 1) return 0;
  __u64 h = clear_sum_in(CLEAR_SUM_SEED, seqs, 0);
  h = clear_sum_in(h, rules_gen_now(), 1);
  h = clear_sum_in(h, *(volatile __u64*)&names_gen, 0);
  h = clear_sum_in(h, addr_word(own_ns), 1);
  return clear_sum_end(h);
}

/* Whether the entry `e` names (dentry, mnt, ident, hash_len) under `epoch`, each word tested as it is read. */
static __always_inline bool path_clear_holds(volatile struct path_clear* e, __u64 dentry, __u64 mnt, __u64 ident,
                                             __u64 hash_len, __u64 epoch) {
  __u64 h = CLEAR_SUM_SEED;
  return clear_take(&e->dentry, dentry, &h, 0) && clear_take(&e->mnt, mnt, &h, 1) &&
         clear_take(&e->ident, ident, &h, 0) && clear_take(&e->hash_len, hash_len, &h, 1) &&
         clear_take(&e->epoch, epoch, &h, 0) && clear_sum_end(h) == e->check;
}

/* Writes the entry `e`, each word summed in turn, the check word last. */
static __always_inline int path_clear_put(volatile struct path_clear* e, __u64 dentry, __u64 mnt, __u64 ident,
                                          __u64 hash_len, __u64 epoch) {
  __u64 h = clear_put(&e->dentry, dentry, CLEAR_SUM_SEED, 0);
  h = clear_put(&e->mnt, mnt, h, 1);
  h = clear_put(&e->ident, ident, h, 0);
  h = clear_put(&e->hash_len, hash_len, h, 1);
  h = clear_put(&e->epoch, epoch, h, 0);
  e->check = clear_sum_end(h);
  return 1;
}

/*
 * The object's entry in object_clears for the current caller: 1 when it
 * holds; else the epoch under which the walk may make entries (0: none,
 * also for a caller outside the initial user namespace). `ident` 0: the
 * object has no entry. A global function, verified once.
 */
__attribute__((noinline)) __u64 vexa_object_clear_answer(__u64 dentry, __u64 mnt, __u64 ident, __u64 hash_len) {
  /* typed loads: a task without namespaces reads 0 for them */
  struct mnt_namespace* own_ns = bpf_get_current_task_btf()->nsproxy->mnt_ns;
  __u64 epoch = clear_epoch(own_ns);
  if (!epoch) return 0;
  if (ident &&
      path_clear_holds(&object_clears[path_clear_hash(dentry, mnt) >> 54], dentry, mnt, ident, hash_len, epoch))
    return 1;
  return own_ns->user_ns->level == 0 ? epoch : 0;
}

/* Whether the directory's entry in dir_clears holds under `epoch`. A global function, verified once. */
__attribute__((noinline)) int vexa_dir_clear_answer(__u64 dir, __u64 mnt, __u64 ident, __u64 hash_len, __u64 epoch) {
  if (!epoch) return 0;
  volatile struct path_clear* e = &dir_clears[path_clear_hash(dir, mnt) >> 56];
  return path_clear_holds(e, dir, mnt, ident, hash_len, epoch);
}

/* Enters the object in object_clears under `epoch`. A global function, verified once. */
__attribute__((noinline)) int vexa_object_clear_put(__u64 dentry, __u64 mnt, __u64 ident, __u64 hash_len, __u64 epoch) {
  if (!epoch || !ident) return 0;
  return path_clear_put(&object_clears[path_clear_hash(dentry, mnt) >> 54], dentry, mnt, ident, hash_len, epoch);
}

/* Enters the directory in dir_clears under `epoch`. A global function, verified once. */
__attribute__((noinline)) int vexa_dir_clear_put(__u64 dir, __u64 mnt, __u64 ident, __u64 hash_len, __u64 epoch) {
  if (!epoch) return 0;
  return path_clear_put(&dir_clears[path_clear_hash(dir, mnt) >> 56], dir, mnt, ident, hash_len, epoch);
}

/*
 * The scratch areas of one file or signal decision, in one per-CPU slot so
 * that a decision takes them all with one lookup.
 *
 * On a kernel that preempts kernel code, another decision can run on the
 * same CPU in the middle of this one (see vexa_scratch_tag). So every
 * decision tags `owner` before it uses any per-CPU scratch of this object
 * (this slot, bufs_file, bufk, the trust slot of proc_pools), and checks
 * that it still holds the tag before it acts on what it computed there:
 * an allow, a report, a trust cache write. When another decision may have
 * written into the scratch in between, the decision is made again (see
 * DECIDED_OR_AGAIN).
 */
struct fctx_scratch {
  bufs_k obj;  /* object path, the exact object's key */
  bufs_k dir;  /* directory key of the parent walk */
  bufs_k subj; /* subject path */
  bufs_k tkey; /* trust-check and subject-directory keys */
  struct path_marks omarks;
  struct path_marks smarks;
  __u64 owner; /* the tag of the decision that uses the scratch */
  __u64 gen;   /* opens: rules_gen when the decision began; 0 for the other decisions */
  __u32 kept;  /* the rules allowed, with nothing to report or cache: a verdict to keep */
};
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct fctx_scratch);
} fctx_scratch SEC(".maps");

/*
 * Remembered scripts counted per bucket of process ids (the tgid modulo the
 * bucket count), and all of them in scripts_remembered. The open hook runs
 * on every open of the host; while no shell waits for its script it reads
 * the one word, else it looks up script_files_map only when the opening
 * process's bucket counts one. A count is raised before an entry goes in
 * and lowered only after an entry was removed, so it is never below the
 * number of its entries.
 */
#define SCRIPT_COUNT_BUCKETS 16384
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, SCRIPT_COUNT_BUCKETS);
  __type(key, __u32);
  __type(value, __u32);
} script_files_count SEC(".maps");

__u64 scripts_remembered = 0;

/* Whether any process may have a remembered script. */
static __always_inline bool scripts_may_be_remembered(void) { return *(volatile __u64*)&scripts_remembered != 0; }

static __always_inline __u32* script_count(__u32 tgid) {
  __u32 bucket = tgid & (SCRIPT_COUNT_BUCKETS - 1);
  return bpf_map_lookup_elem(&script_files_count, &bucket);
}

/* Whether the bucket of `tgid` counts a remembered script (or cannot be read). */
static __always_inline bool script_bucket_counts(__u32 tgid) {
  __u32* count = script_count(tgid);
  return !count || *count != 0;
}

/* Whether `tgid` may have a remembered script. */
static __always_inline bool script_may_be_remembered(__u32 tgid) {
  return scripts_may_be_remembered() && script_bucket_counts(tgid);
}

/*
 * Inserts or replaces the remembered script of `tgid`. An insertion keeps
 * the raised count; a replacement adds no entry and gives the raise back.
 * A replacement that finds the entry removed meanwhile inserts again.
 */
static __always_inline void remember_script(__u32 tgid, const script_file_t* script) {
  __sync_fetch_and_add(&scripts_remembered, 1);
  __u32* count = script_count(tgid);
  if (!count) {
    /* Without a count the open hook always looks the script up. */
    bpf_map_update_elem(&script_files_map, &tgid, script, BPF_ANY);
    return;
  }
  __sync_fetch_and_add(count, 1);
#pragma unroll
  for (int i = 0; i < 3; i++) {
    if (bpf_map_update_elem(&script_files_map, &tgid, script, BPF_NOEXIST) == 0) return;
    if (bpf_map_update_elem(&script_files_map, &tgid, script, BPF_EXIST) == 0) break;
  }
  __sync_fetch_and_add(count, (__u32)-1);
  __sync_fetch_and_add(&scripts_remembered, (__u64)-1);
}

/* Removes the remembered script of `tgid`, if any. */
static __always_inline void forget_script(__u32 tgid) {
  if (!script_may_be_remembered(tgid)) return;
  if (bpf_map_delete_elem(&script_files_map, &tgid) != 0) return;
  __u32* count = script_count(tgid);
  if (count) __sync_fetch_and_add(count, (__u32)-1);
  __sync_fetch_and_add(&scripts_remembered, (__u64)-1);
}

#define S_IFMT 00170000
#define S_IFREG 0100000
#define S_IFDIR 0040000
#define O_TRUNC 01000
#define FMODE_CREATED 0x100000

#define FMODE_READ 0x1
#define FMODE_WRITE 0x2
#define FMODE_PREAD 0x8
#define FMODE_PWRITE 0x10

#define SIGCONT 18
#define SIGSTOP 19

/* The object of a hard link: needs the rights to write and to read; reported as a write. */
#define FILE_OP_LINK_OBJECT 0x100

#define LINEAGE_WALK_MAX 64
#define TRUST_WALK_MAX 64

/* Lineage allow-list programs. */
#define LINEAGE_MAIN 0x1
#define LINEAGE_DOCKERD 0x2
#define LINEAGE_CONTAINERD 0x4
#define LINEAGE_SIGNAL_ANCESTOR 0x8
#define LINEAGE_FILE_ALLOW (LINEAGE_MAIN | LINEAGE_DOCKERD | LINEAGE_CONTAINERD)

/* ---- rule values ---------------------------------------------------------- */

/* Reads the stored 6 bytes of a rule value. */
static __always_inline bool read_rule(void* inner, const void* key, data_t* out) {
  const __u8* v = bpf_map_lookup_elem(inner, key);
  if (!v) return false;
  out->vermask = *(const __u32*)v;
  out->defensemask = v[4];
  out->filemask = v[5];
  return true;
}

/* The fixed subject keys of every object's rule map, zero-filled. */
static const bufs_k rule_key_global = {.path = RULE_KEY_GLOBAL};
static const bufs_k rule_key_all = {.path = RULE_KEY_ALL};

/* Whether the word has a zero byte. */
static __always_inline bool word_has_zero(__u64 v) {
  return ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) != 0;
}

/*
 * Whether two 256-byte keys are equal, both zero-filled past their text:
 * the words up to the one holding b's terminating zero decide.
 */
static __always_inline bool keys_equal(const char* a, const char* b) {
  const __u64* x = (const __u64*)a;
  const __u64* y = (const __u64*)b;
#pragma unroll
  for (int i = 0; i < MAX_STRING_SIZE / 8; i++) {
    __u64 w = y[i];
    if (x[i] != w) return false;
    if (word_has_zero(w)) break;
  }
  return true;
}

/* Whether bit `bit` of a filter bitmap is set. */
static __always_inline bool filter_has(const __u64* words, __u32 bit) {
  return (words[(bit >> 6) & (HIPS_KEY_FILTER_WORDS - 1)] >> (bit & 63)) & 1;
}

/*
 * Whether the key filter passes the key made of the first `len` characters
 * of `text` (a 256-byte slot): in `bits`, whether vexa_hips may hold the
 * key, so the 256-byte hash lookup is skipped for most objects without
 * rules; in `all`, whether the key's rule map may hold an "all" entry.
 */
static __always_inline bool hips_filter_passes(const char* text, __u32 len, bool all) {
  __u32 zero = 0;
  const hips_key_filter* f = bpf_map_lookup_elem(&hips_filter, &zero);
  if (!f || len > MAX_STRING_SIZE) return true;
  __u64 tail;
  if (len >= 8) {
    /* The bound is tested again on an opaque copy, where the verifier sees it. */
    __u64 off = len - 8;
    asm volatile("" : "+r"(off));
    if (off > MAX_STRING_SIZE - 8) return true;
    tail = *(const __u64*)(text + off);
  } else {
    tail = vexa_low_bytes(*(const __u64*)text, len);
  }
  return filter_has(all ? f->all : f->bits, hips_key_filter_bit(tail, len));
}

static __always_inline bool hips_may_hold(const char* text, __u32 len) { return hips_filter_passes(text, len, false); }

static __always_inline bool hips_may_have_all(const char* text, __u32 len) {
  return hips_filter_passes(text, len, true);
}

/*
 * The name filter walk: the components of an object's path, leaf first, as
 * get_object_path meets them, each tested together with the component
 * above it (none above the topmost) against the filter's pair bits. Within
 * the starting mount it reads typed dentries and takes the first eight
 * characters of inline names directly; across mounts it goes on in
 * vexa_mount_names_clear, and long names are read through helpers.
 */
struct name_walk {
  struct dentry* dentry;
  struct dentry* mnt_root;
  struct mount* mnt;
  const hips_key_filter* filter;
  __u64 head;        /* the first characters of the component below, not yet tested */
  __u32 len;         /* its length; 0 before the first component */
  bool at_mnt_root;  /* the typed loop stopped at the starting mount's root */
  bool at_own_root;  /* the typed loop stopped at a dentry that is its own parent */
  bool complete;     /* every component was tested without a hit */
};

/*
 * Whether the component below, with the component of `len` characters
 * beginning with `head` above it (0 and 0: none, the top), may end a key;
 * the component becomes the one below. An empty name never ends a key.
 */
static __always_inline bool name_walk_test(struct name_walk* st, __u64 head, __u32 len) {
  if (len < 8) head = vexa_low_bytes(head, len);
  __u32 below = st->len;
  __u64 below_head = st->head;
  st->head = head;
  st->len = len;
  if (below == 0) return false;
  return filter_has(st->filter->pairs, hips_pair_filter_bit(below_head, below, head, len));
}

static __always_inline long name_walk_typed_step(__u32 index, void* data) {
  struct name_walk* st = data;
  struct dentry* d = st->dentry;
  if (d == st->mnt_root) {
    st->at_mnt_root = true;
    return 1;
  }
  struct dentry* parent = d->d_parent;
  if (d == parent) {
    st->at_own_root = true;
    return 1;
  }
  if (!parent) return 1;
  __u32 len = d->d_name.len;
  const unsigned char* inl = vexa_inline_name_in_use(d);
  __u64 head;
  if (inl) {
    head = *(const __u64*)inl;
    /* Keeps the typed read an instruction of its own: the verifier refuses
     * one load that reads through the dentry on one path and the stack on
     * the other. */
    asm volatile("" : "+r"(head));
  } else {
    /* read into a word of its own, so that inline names touch no stack */
    __u64 far = 0;
    if (len > 0 && bpf_probe_read_kernel(&far, sizeof(far), d->d_name.name) != 0) return 1;
    head = far;
  }
  if (name_walk_test(st, head, len)) return 1;
  st->dentry = parent;
  return 0;
}

/* Steps taken inline before the walk goes on in a loop: most paths are shallower. */
#define NAME_WALK_INLINE_STEPS 8
VEXA_LOOP_STEPS(name_walk_typed, name_walk_typed_step, NAME_WALK_INLINE_STEPS)

/* The walk reached the top of the path: the topmost component is tested with none above it. */
static __always_inline bool name_walk_top(struct name_walk* st) { return !name_walk_test(st, 0, 0); }

/*
 * The name walk across mounts, and the real path behind a mount that
 * misnames. Both run in one global function (verified once, not in every
 * decision program) with their state in a per-processor slot: the stack
 * left under the decision programs' is too small for it. The slot is
 * tagged (see vexa_scratch_tag_outside), and an answer read from a slot
 * whose tag no longer holds counts as a hit.
 *
 * The real path: from the misnaming mount's root up through its file
 * system to that file system's root, then from a mount of the whole file
 * system on up to the top of that mount's namespace, each component tested
 * with the one above it as the path's own are.
 */
struct real_walk {
  __u64 owner;
  __u64 dentry;
  __u64 mnt_root; /* the file system's root while `mnt` is 0, else the mount's root */
  __u64 mnt;      /* 0 inside the misnaming mount's file system */
  __u64 ns_root;
  __u64 own_ns;
  __u64 own_level; /* of the user namespace that owns the caller's mount namespace */
  __u64 suspect;   /* as struct mount_note's */
  __u64 head;      /* the component below the one being read, as in struct name_walk */
  __u32 len;
  __u32 state; /* REAL_* */
  __u64 first_head; /* the first component tested above the starting one (its len 0: none yet) */
  __u64 first_len;
  __u64 start_mnt; /* for the entry of mount_clears that the walk may make */
  __u64 start_epoch;
  /* the search for a mount of the whole file system */
  __u64 sb;
  __u64 next;
  __u64 sb_root;
  __u64 found; /* one of the caller's namespace */
  __u64 host;  /* one of a namespace of the initial user namespace */
};

/* What the loops get: the slot, and the filter (a map pointer cannot be kept in a map). */
struct real_walk_ctx {
  struct real_walk* w;
  const hips_key_filter* filter;
};

#define REAL_GOING 0
#define REAL_CLEAR 1 /* every pair tested without a hit, up to the top */
#define REAL_HIT 2   /* a pair may end a key, or the real path is not known */
#define REAL_AT_FS_ROOT 3
#define REAL_MISNAMED 4 /* the name walk met a mount that misnames */

static __always_inline bool real_walk_test(struct real_walk_ctx* c, __u64 head, __u32 len) {
  struct real_walk* w = c->w;
  if (len < 8) head = vexa_low_bytes(head, len);
  if (!w->first_len) {
    w->first_head = head;
    w->first_len = len;
  }
  __u32 below = w->len;
  __u64 below_head = w->head;
  w->head = head;
  w->len = len;
  if (below == 0) return false;
  return filter_has(c->filter->pairs, hips_pair_filter_bit(below_head, below, head, len));
}

/*
 * One component of either walk: the dentry `d` tested with the one below
 * and the walk moved to its parent; 1 ends the walk, with its state set. A
 * dentry that is its own parent ends it with a hit, unless it lies on the
 * internal mount `internal_of` (a file of an internal file system, whose
 * path no rule can name).
 */
static __always_inline long real_walk_component(struct real_walk_ctx* c, struct dentry* d, struct mount* internal_of) {
  struct real_walk* w = c->w;
  struct dentry_head dh;
  read_dentry_head(d, &dh);
  if (!dh.parent || d == dh.parent) {
    w->state = dh.parent && internal_of && vexa_mount_is_internal(internal_of) ? REAL_CLEAR : REAL_HIT;
    return 1;
  }
  __u64 head = 0;
  if ((dh.name.len > 0 && vexa_read_name_head(d, &dh, &head) != 0) ||
      real_walk_test(c, head, dh.name.len)) {
    w->state = REAL_HIT;
    return 1;
  }
  w->dentry = (__u64)dh.parent;
  return 0;
}

static long real_walk_step(__u32 index, void* data) {
  struct real_walk_ctx* c = data;
  struct real_walk* w = c->w;
  struct dentry* d = (struct dentry*)w->dentry;
  if (w->dentry == w->mnt_root) {
    if (!w->mnt) {
      w->state = REAL_AT_FS_ROOT;
      return 1;
    }
    struct mount* m = (struct mount*)w->mnt;
    if (w->mnt == w->ns_root) {
      w->state = real_walk_test(c, 0, 0) ? REAL_HIT : REAL_CLEAR;
      return 1;
    }
    struct mount_probe p = {.mnt = w->mnt,
                            .mnt_root = w->mnt_root,
                            .ns = (__u64)vexa_mount_ns(m),
                            .own_ns = w->own_ns,
                            .for_user = 1};
    /* a second mount that misnames above the first: not followed */
    if (vexa_mount_misnames(&p)) {
      w->state = REAL_HIT;
      return 1;
    }
    struct dentry* dentry = d;
    struct dentry* mnt_root = (struct dentry*)w->mnt_root;
    if (!cross_mount(&m, &dentry, &mnt_root)) {
      /* the top of another namespace's tree */
      w->state = real_walk_test(c, 0, 0) ? REAL_HIT : REAL_CLEAR;
      return 1;
    }
    w->mnt = (__u64)m;
    w->dentry = (__u64)dentry;
    w->mnt_root = (__u64)mnt_root;
    return 0;
  }
  /* a disconnected tree: its real names are not all known */
  return real_walk_component(c, d, NULL);
}

/*
 * A mount of the whole file system that names it: the caller's namespace's
 * own, else one of a namespace of the initial user namespace (the host's,
 * for a caller whose namespace lost its copy, as after pivot_root).
 */
static long whole_mount_step(__u32 index, void* data) {
  struct real_walk_ctx* c = data;
  struct real_walk* w = c->w;
  struct mount* m = (struct mount*)w->next;
  if (!m) return 1;
  w->next = (__u64)vexa_sb_next_mount((struct super_block*)w->sb, m);
  struct mount_probe p = {.mnt = (__u64)m,
                          .mnt_root = (__u64)BPF_CORE_READ(m, mnt.mnt_root),
                          .ns = 0,
                          .own_ns = w->own_ns,
                          .for_user = 1};
  if (p.mnt_root != w->sb_root) return 0;
  p.ns = (__u64)BPF_CORE_READ(m, mnt_ns);
  if (p.ns == p.own_ns) {
    if (vexa_mount_misnames(&p)) return 0;
    w->found = (__u64)m;
    return 1;
  }
  struct mnt_namespace* ns = (struct mnt_namespace*)p.ns;
  if (!w->host && ns && (long)ns != VEXA_MNT_NS_INTERNAL && BPF_CORE_READ(ns, user_ns, level) == 0)
    w->host = (__u64)m;
  return 0;
}

#define REAL_WALK_MAX_STEPS 512
#define WHOLE_MOUNT_MAX 64

/*
 * The name walk from the root of the mount `w->mnt` on up: every component
 * tested with the one above it, mounts crossed up to the namespace's root.
 * Where the path may cross a mount that misnames (see mount_note), each
 * mount is tested, and the walk stops at one that misnames.
 */
static long mount_names_step(__u32 index, void* data) {
  struct real_walk_ctx* c = data;
  struct real_walk* w = c->w;
  struct dentry* d = (struct dentry*)w->dentry;
  struct mount* m = (struct mount*)w->mnt;
  if (w->dentry == w->mnt_root) {
    if (w->mnt != w->ns_root || w->own_level) {
      struct mount_probe p = {.mnt = w->mnt,
                              .mnt_root = w->mnt_root,
                              .ns = (__u64)vexa_mount_ns(m),
                              .own_ns = w->own_ns,
                              .for_user = 1};
      w->suspect |= (p.ns ^ p.own_ns) | w->own_level;
      if (w->suspect && vexa_mount_misnames(&p)) {
        w->state = REAL_MISNAMED;
        return 1;
      }
      struct dentry* dentry = d;
      struct dentry* mnt_root = (struct dentry*)w->mnt_root;
      if (w->mnt != w->ns_root && cross_mount(&m, &dentry, &mnt_root)) {
        w->mnt = (__u64)m;
        w->dentry = (__u64)dentry;
        w->mnt_root = (__u64)mnt_root;
        return 0;
      }
    }
    w->state = real_walk_test(c, 0, 0) ? REAL_HIT : REAL_CLEAR;
    return 1;
  }
  /* a disconnected dentry has a path that the walk cannot see */
  return real_walk_component(c, d, m);
}

/*
 * The walk's slot and the filter, for a walk outside any decision: the slot
 * tagged for the current task (the tag in *owner). False without them.
 */
static __always_inline bool real_walk_take(struct real_walk_ctx* c, __u64* owner) {
  __u32 zero = 0;
  c->w = vexa_slot(&bufs, BUFS_REAL_WALK);
  c->filter = bpf_map_lookup_elem(&hips_filter, &zero);
  if (!c->w || !c->filter) return false;
  *owner = vexa_scratch_tag_outside();
  *(volatile __u64*)&c->w->owner = *owner;
  return true;
}

/*
 * The real path's walk from `w->dentry` of the file system `sb`, with the
 * component below in w->head and w->len: up to the file system's root, then
 * from a mount of the whole file system on up; the walk's state tells the
 * answer (REAL_CLEAR: no pair may end a key).
 */
static __always_inline void real_walk_in_fs(struct real_walk_ctx* c, struct super_block* sb) {
  struct real_walk* w = c->w;
  w->mnt_root = (__u64)BPF_CORE_READ(sb, s_root);
  w->mnt = 0;
  w->state = REAL_GOING;
  bpf_loop(REAL_WALK_MAX_STEPS, real_walk_step, c, 0);
  if (w->state != REAL_AT_FS_ROOT) return;
  w->sb = (__u64)sb;
  w->next = (__u64)vexa_sb_first_mount(sb);
  w->sb_root = w->mnt_root;
  w->found = 0;
  w->host = 0;
  bpf_loop(WHOLE_MOUNT_MAX, whole_mount_step, c, 0);
  __u64 whole = w->found ? w->found : w->host;
  /* no mount names the file system: its real path is not known */
  if (!whole) {
    w->state = REAL_HIT;
    return;
  }
  w->mnt = whole;
  w->state = REAL_GOING;
  bpf_loop(REAL_WALK_MAX_STEPS, real_walk_step, c, 0);
}

/* Where the typed walk left off: at the root of `mnt`, with the component below it not yet tested. */
struct mount_names_args {
  __u64 mnt;
  __u64 mnt_root;
  __u64 ns_root;
  __u64 own_ns; /* the caller's mount namespace, whose root is ns_root */
  __u64 own_level;
  __u64 epoch; /* the caller's clear_epoch, read before the typed walk */
  __u64 head;
  __u64 len;
};

/*
 * The answer of vexa_mount_names_clear from the entry of `a->mnt` in
 * mount_clears: 1 or 0; -1 without an entry that holds.
 */
static __always_inline int mount_clear_answer(const struct mount_names_args* a) {
  __u64 epoch = a->epoch;
  if (!epoch) return -1;
  __u32 zero = 0;
  const hips_key_filter* f = bpf_map_lookup_elem(&hips_filter, &zero);
  if (!f) return -1;
  /* each word tested as it is read, and summed, so that few wait in registers */
  volatile struct mount_clear* e = mount_clear_slot(a->mnt);
  __u64 h = CLEAR_SUM_SEED;
  if (!clear_take(&e->mnt, a->mnt, &h, 0) || !clear_take(&e->epoch, epoch, &h, 1)) return -1;
  __u64 head = e->head;
  h = clear_sum_in(h, head, 0);
  __u64 len = e->len;
  if (len == 0 || len > MAX_STRING_SIZE) return -1;
  h = clear_sum_in(h, len, 1);
  if (clear_sum_end(h) != e->check) return -1;
  __u32 below = (__u32)a->len;
  return !below || !filter_has(f->pairs, hips_pair_filter_bit(a->head, below, head, (__u32)len));
}

/*
 * After a walk of vexa_mount_names_clear (`w`) that found the path above
 * its mount point clear, through mounts of the caller's namespace only:
 * writes the mount's entry `e` with its check word off by one and returns
 * the right check word; 0 when the walk makes no entry. The walk's caller
 * writes the check word once it knows the slot was the walk's own
 * throughout; until then no reader takes the entry.
 */
static __always_inline __u64 mount_clear_pending(const struct real_walk* w, volatile struct mount_clear* e) {
  if (!w->start_epoch || w->state != REAL_CLEAR || w->suspect || !w->first_len) return 0;
  /* each word copied and summed in turn, so that few wait in registers */
  __u64 h = clear_put(&e->mnt, w->start_mnt, CLEAR_SUM_SEED, 0);
  h = clear_put(&e->epoch, w->start_epoch, h, 1);
  h = clear_put(&e->head, w->first_head, h, 0);
  h = clear_put(&e->len, w->first_len, h, 1);
  __u64 sum = clear_sum_end(h);
  e->check = sum ^ 1;
  return sum;
}

/*
 * Whether no pair of the rest of the path, from the root of `a->mnt` up,
 * may end a key (and, behind a mount that misnames, no pair of its real
 * path): 1, and 3 when the walk went through mounts of the caller's
 * namespace only, in a namespace of the initial user namespace (the
 * object and its directory may then be entered in object_clears and
 * dir_clears); else 0. A global function, verified once.
 */
__attribute__((noinline)) int vexa_mount_names_clear(const struct mount_names_args* a) {
  struct real_walk_ctx c;
  __u64 owner;
  if (!a) return 0;
  int known = mount_clear_answer(a);
  /* entries are only made for walks that object_clears and dir_clears may keep */
  if (known >= 0) return known ? 3 : 0;
  if (!real_walk_take(&c, &owner)) return 0;
  struct real_walk* w = c.w;
  /* what an entry of mount_clears that the walk makes holds under: the epoch read before any name */
  w->start_mnt = a->mnt;
  w->start_epoch = a->epoch;
  w->dentry = a->mnt_root;
  w->mnt_root = a->mnt_root;
  w->mnt = a->mnt;
  w->ns_root = a->ns_root;
  w->own_ns = a->own_ns;
  w->own_level = a->own_level;
  w->suspect = 0;
  w->head = a->head;
  w->len = (__u32)a->len;
  w->first_len = 0;
  w->state = REAL_GOING;
  bpf_loop(COMPOSE_MAX_STEPS, mount_names_step, &c, 0);
  if (w->state == REAL_MISNAMED) {
    struct mount* m = (struct mount*)w->mnt;
    w->dentry = w->mnt_root;
    real_walk_in_fs(&c, BPF_CORE_READ(m, mnt.mnt_sb));
    int clear = w->state == REAL_CLEAR;
    return vexa_scratch_kept(&w->owner, owner) ? clear : 0;
  }
  int clear = w->state != REAL_CLEAR ? 0 : w->suspect || w->own_level ? 1 : 3;
  volatile struct mount_clear* e = mount_clear_slot(w->start_mnt);
  __u64 sum = mount_clear_pending(w, e);
  if (!vexa_scratch_kept(&w->owner, owner)) return 0;
  /* the slot was this walk's all along: the entry written from it holds */
  if (sum) e->check = sum;
  return clear;
}

/*
 * A file opened under another file's path: before 6.8 an overlay opens the
 * file of a layer with the overlay file's path and the layer file's inode
 * (later kernels open it under its own path, through a private clone of
 * the layer's mount, see vexa_mount_misnames). Whether no pair of the real
 * path of the inode `a->inode`, by one of its names, may end a key: 1,
 * else 0. A global function, verified once.
 */
struct stacked_args {
  __u64 inode;
  __u64 ns_root;
  __u64 own_ns; /* the caller's mount namespace, whose root is ns_root */
};

__attribute__((noinline)) int vexa_stacked_names_clear(const struct stacked_args* a) {
  struct real_walk_ctx c;
  __u64 owner;
  if (!a || !real_walk_take(&c, &owner)) return 0;
  struct inode* inode = (struct inode*)a->inode;
  struct hlist_node* alias = BPF_CORE_READ(inode, i_dentry.first);
  if (!alias) return 0;
  struct real_walk* w = c.w;
  w->dentry = (__u64)alias - bpf_core_field_offset(struct dentry, d_u);
  w->ns_root = a->ns_root;
  w->own_ns = a->own_ns;
  w->suspect = 0;
  w->head = 0;
  w->len = 0;
  real_walk_in_fs(&c, BPF_CORE_READ(inode, i_sb));
  int clear = w->state == REAL_CLEAR;
  return vexa_scratch_kept(&w->owner, owner) ? clear : 0;
}


/* The identity word of `inode`: its number and generation folded. */
static __always_inline __u64 inode_ident(struct inode* inode) {
  return (__u64)inode->i_ino ^ (__u64)inode->i_generation << 32;
}

/* The identity word of the dentry `d`'s inode. */
static __always_inline __u64 clear_ident(struct dentry* d) { return inode_ident(d->d_inode); }

/* The identity word of the object `d` for object_clears: 0 (no entry) unless its inode has one name. */
static __always_inline __u64 object_clear_ident(struct dentry* d) {
  struct inode* inode = d->d_inode;
  if (!inode || inode->i_nlink != 1) return 0;
  return inode_ident(inode);
}

/* The hash and length of the dentry's name, field by field: 6.1 takes no load of the union's whole word. */
static __always_inline __u64 clear_hash_len(struct dentry* d) { return (__u64)d->d_name.len << 32 | d->d_name.hash; }

/*
 * After a walk from `dentry` under `vfsmnt` that found its path clear
 * under `epoch`: enters the object in object_clears and, with `with_dir`,
 * its directory in dir_clears, unless either is the mount's root (whose
 * path goes on with the mount point's name, not its own). The words are
 * read again: if a rename moved the object since the epoch was read, the
 * entries are made under an epoch that no longer holds.
 */
static __always_inline void clear_enter(struct vfsmount* vfsmnt, struct dentry* dentry, __u64 epoch, bool with_dir) {
  struct dentry* root = vfsmnt->mnt_root;
  if (!epoch || dentry == root) return;
  __u64 mnt = addr_word(vfsmnt);
  vexa_object_clear_put(addr_word(dentry), mnt, object_clear_ident(dentry), clear_hash_len(dentry), epoch);
  struct dentry* dir = dentry->d_parent;
  if (with_dir && dir != root) vexa_dir_clear_put(addr_word(dir), mnt, clear_ident(dir), clear_hash_len(dir), epoch);
}

/*
 * Whether neither the object (mount, dentry) nor any of its directories can
 * be a key of vexa_hips: every component of its path was tested with the
 * component above it, and no pair may end a key. The keys the decision
 * looks up all end with one of those pairs (or with the topmost component
 * alone), so it would find none of them. Behind a mount that misnames, the
 * pairs of the mount's real path are tested instead: the decision refuses
 * such a path when it is reached, so an object whose real path may have
 * rules must reach it. A walk that ends early, cannot read a name or meets
 * a disconnected dentry answers false.
 */
static __always_inline bool object_without_rules(struct vfsmount* vfsmnt, struct dentry* dentry) {
  if (!vfsmnt || !dentry) return false;
  /*
   * The object's own entry first: when it holds, nothing else is read.
   * Else its name; then its directory's entry in dir_clears: when it
   * holds, the directory's name tested with the object's ends the walk.
   * The epoch is read before any name is.
   */
  struct dentry* mnt_root = vfsmnt->mnt_root;
  __u64 mnt = addr_word(vfsmnt);
  __u64 ident = dentry == mnt_root ? 0 : object_clear_ident(dentry);
  __u64 epoch = vexa_object_clear_answer(addr_word(dentry), mnt, ident, clear_hash_len(dentry));
  if (epoch == 1) return true;
  __u32 zero = 0;
  const hips_key_filter* f = bpf_map_lookup_elem(&hips_filter, &zero);
  if (!f) return false;
  struct name_walk st = {
      .dentry = dentry,
      .mnt_root = mnt_root,
      .mnt = (struct mount*)((char*)vfsmnt - bpf_core_field_offset(struct mount, mnt)),
      .filter = f,
      .head = 0,
      .len = 0,
      .at_mnt_root = false,
      .at_own_root = false,
      .complete = false,
  };
  bool ended = name_walk_typed_step(0, &st) != 0;
  bool held = false;
  if (!ended) {
    struct dentry* dir = st.dentry;
    if (dir != st.mnt_root)
      held = vexa_dir_clear_answer(addr_word(dir), mnt, clear_ident(dir), clear_hash_len(dir), epoch);
    ended = name_walk_typed_step(1, &st) != 0;
  }
  if (!ended && held) {
    clear_enter(vfsmnt, dentry, epoch, false);
    return true;
  }
  if (!ended)
    VEXA_LOOP_LOCAL(COMPOSE_MAX_STEPS - 2, NAME_WALK_INLINE_STEPS - 2, name_walk_typed_step, name_walk_typed, st);
  /* a dentry that is its own parent: a file of an internal mount, or disconnected */
  if (st.at_own_root) return vexa_mount_is_internal(st.mnt);
  if (!st.at_mnt_root) return st.complete;
  /* typed loads: a task without namespaces reads 0 for them */
  struct mnt_namespace* own_ns = bpf_get_current_task_btf()->nsproxy->mnt_ns;
  struct mount* ns_root = own_ns->root;
  __u64 own_level = own_ns->user_ns->level;
  int clear;
  if (st.mnt == ns_root && !own_level) {
    /* the object's mount is the namespace's root, in a namespace of the initial user namespace */
    clear = name_walk_top(&st) ? 3 : 0;
  } else {
    struct mount_names_args a = {
        .mnt = (__u64)st.mnt,
        .mnt_root = (__u64)st.mnt_root,
        .ns_root = (__u64)ns_root,
        .own_ns = (__u64)own_ns,
        .own_level = own_level,
        .epoch = epoch,
        .head = st.head,
        .len = st.len,
    };
    /* outside any decision: the walk's slot tag holds only while the task runs on (see vexa_scratch_tag_outside) */
    clear = vexa_mount_names_clear(&a);
  }
  /* tested for the one value, so that the verifier knows the answer after the entry is made */
  if (clear == 3) {
    clear_enter(vfsmnt, dentry, epoch, true);
    return true;
  }
  return clear != 0;
}

/* ---- per-call context ------------------------------------------------------ */

/*
 * Trust found by the trust walk, written into the process table only once
 * the lineage allow-list has been checked (processes it allows are never
 * marked trusted).
 */
struct trust_note {
  __u32 kind;        /* TRUST_* */
  __s32 pid;         /* the process whose entry decided */
  __s32 self;        /* the current process */
  __s32 version;     /* rule version of the object */
  void* inner;       /* the object's rule map */
  __u32 found_mask;  /* filemask of the subject entry found */
  __u32 self_mask;   /* filemask of the entry that decided */
  const bufs_k* object;
};

struct fctx {
  struct fctx_scratch* sc; /* the decision scratch: its owner tag and verdict-to-keep mark */
  __u64 owner;             /* this decision's tag of the scratch */
  bufs_k* obj;  /* object path, the exact object's key */
  bufs_k* dir;  /* directory key of the parent walk */
  bufs_k* subj; /* subject path, built when first needed */
  bufs_k* tkey; /* trust-check and subject-directory keys */
  struct path_marks* omarks;
  struct path_marks* smarks;
  __u32 dir_key_len; /* length of the directory key the parent walk found */
  struct task_struct* subject_task;
  bool subject_built;
  bool self_known;
  proc_value* self; /* the acting process's entry in proc_pool (fctx_self), NULL without one */
  bool exec;    /* program-execution semantics */
  int ret;      /* incoming result of the execution hook */
  struct trust_note trust;
};

/*
 * Takes this CPU's decision scratch for the current task; returns the slot
 * (NULL without one) and its tag, to check with scratch_kept.
 */
static __always_inline struct fctx_scratch* scratch_claim(__u64* tag) {
  struct fctx_scratch* sc = vexa_slot(&fctx_scratch, 0);
  if (!sc) return NULL;
  *tag = vexa_scratch_tag();
  *(volatile __u64*)&sc->owner = *tag;
  sc->gen = 0;
  sc->kept = 0;
  return sc;
}

/* The result of a decision whose scratch another decision may have written into meanwhile. */
static __always_inline int scratch_lost(void) {
  vexa_trace(VEXA_TRACE_EVENTS, "file_protect: decision scratch taken by another task");
  return VEXA_SCRATCH_LOST;
}

static __always_inline void fctx_bind(struct fctx* c, struct fctx_scratch* sc, __u64 tag,
                                      struct task_struct* subject_task) {
  c->sc = sc;
  c->owner = tag;
  c->obj = &sc->obj;
  c->dir = &sc->dir;
  c->subj = &sc->subj;
  c->tkey = &sc->tkey;
  c->omarks = &sc->omarks;
  c->smarks = &sc->smarks;
  c->subject_task = subject_task;
  c->subject_built = false;
  c->self_known = false;
  c->self = NULL;
  c->exec = false;
  c->ret = 0;
  c->trust.kind = 0;
  c->trust.inner = NULL;
  c->trust.pid = 0;
}

static __always_inline bool fctx_init(struct fctx* c, struct task_struct* subject_task) {
  __u64 tag;
  struct fctx_scratch* sc = scratch_claim(&tag);
  if (!sc) return false;
  fctx_bind(c, sc, tag, subject_task);
  return true;
}

/*
 * Takes up, in another subprogram, a decision whose scratch this task
 * claimed: false when the task no longer holds the scratch's tag.
 */
static __always_inline bool fctx_resume(struct fctx* c, struct task_struct* subject_task) {
  struct fctx_scratch* sc = vexa_slot(&fctx_scratch, 0);
  if (!sc) return false;
  __u64 tag = *(volatile __u64*)&sc->owner;
  if (!vexa_tag_holds(tag)) return false;
  fctx_bind(c, sc, tag, subject_task);
  return true;
}

static __always_inline const char* fctx_subject(struct fctx* c) {
  if (!c->subject_built) {
    get_subject_path(c->subject_task, c->subj->path, c->smarks);
    c->subject_built = true;
    /* a subject built from a buffer that another decision wrote into: the decision's scratch is lost too */
    if (c->smarks->fault == PATH_FAULT_LOST) *(volatile __u64*)&c->sc->owner = 0;
  }
  return c->subj->path;
}

/* Builds the object path of (mount, dentry) into the object slot. */
static __always_inline void fctx_object(struct fctx* c, struct vfsmount* mnt, struct dentry* dentry) {
  get_decided_path(mnt, dentry, c->obj->path, c->omarks);
}

static __always_inline bool scratch_kept(const struct fctx* c) { return vexa_scratch_kept(&c->sc->owner, c->owner); }

/*
 * The acting process's entry in proc_pool, looked up once per decision: the
 * taint test, the trust walk's first step and the trust cache all read it.
 */
static __always_inline proc_value* fctx_self(struct fctx* c) {
  if (!c->self_known) {
    __s32 tgid = (__s32)vexa_current_tgid();
    c->self = bpf_map_lookup_elem(&proc_pool, &tgid);
    c->self_known = true;
  }
  return c->self;
}

/* ---- reports ------------------------------------------------------------ */

/*
 * Reports the decision with the object and subject paths. The record is
 * submitted only when the scratch they were copied from is still this
 * decision's; false when it was taken meanwhile (nothing is reported then).
 */
static __always_inline bool fctx_report(struct fctx* c, __u32 op, __u32 decision) {
  const char* subject = fctx_subject(c);
  sec_event_t* ev = bpf_ringbuf_reserve(&rb_file, sizeof(*ev), 0);
  if (!ev) {
    vexa_count_drop();
    vexa_trace(VEXA_TRACE_EVENTS, "file_protect: ringbuf apply for space failed,exit");
    return scratch_kept(c);
  }
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  ev->pid = vexa_current_tgid();
  ev->ppid = get_task_ppid(task);
  ev->uid = (__u32)bpf_get_current_uid_gid();
  ev->module_id = MODULE_FILE_PROTECT;
  ev->event_id = op == FILE_OP_LINK_OBJECT ? FILE_OP_WRITE : op;
  vexa_copy256(ev->source, subject);
  vexa_copy256(ev->path, c->obj->path);
  bpf_get_current_comm(ev->comm, sizeof(ev->comm));
  ev->decision = decision;
  if (!scratch_kept(c)) {
    bpf_ringbuf_discard(ev, 0);
    return false;
  }
  bpf_ringbuf_submit(ev, 0);
  return true;
}

/* ---- lineage allow-list ----------------------------------------------------- */

struct lineage_walk {
  __s32 pid;
  __u32 want;
  __u64 start; /* the start of the process whose entry comes next, 0 unknown */
  bool yes;
};

/*
 * Whether entry `e` is the process that a child's entry named as its
 * parent: a process id that was given again after the parent ended names
 * another process, whose rights an orphan must not borrow. Unknown starts
 * (0) are not compared.
 */
static __always_inline bool entry_is_parent(const proc_value* e, __u64 start) {
  return start == 0 || e->start == 0 || e->start == start;
}

static long lineage_step(__u32 index, void* data) {
  struct lineage_walk* w = data;
  if (w->pid == 1) return 1;
  proc_value* e = bpf_map_lookup_elem(&proc_pool, &w->pid);
  if (!e || (e->flags & PROC_FLAG_TAINTED) || !entry_is_parent(e, w->start)) return 1;
  /* a script, or a path in another mount namespace, is no program of the allow-list */
  if (e->flags & (PROC_FLAG_SCRIPT | PROC_FLAG_OTHER_NS)) {
    w->pid = e->ppid;
    w->start = e->pstart;
    return 0;
  }
  if (((w->want & LINEAGE_MAIN) && VEXA_TEXT_EQ(e->pid_path, VEXA_MAIN_PROGRAM)) ||
      ((w->want & LINEAGE_DOCKERD) && VEXA_TEXT_EQ(e->pid_path, VEXA_LINEAGE_DOCKERD)) ||
      ((w->want & LINEAGE_CONTAINERD) && VEXA_TEXT_EQ(e->pid_path, VEXA_LINEAGE_CONTAINERD)) ||
      ((w->want & LINEAGE_SIGNAL_ANCESTOR) && VEXA_TEXT_EQ(e->pid_path, VEXA_SIGNAL_ANCESTOR))) {
    w->yes = true;
    return 1;
  }
  w->pid = e->ppid;
  w->start = e->pstart;
  return 0;
}

/*
 * check_process_lineage: whether the current process, running as root, or
 * one of its first 64 ancestors in proc_pool has one of the wanted programs
 * as identity. Script identities and paths in another mount namespace are
 * skipped; a tainted entry ends the walk (its process's identity cannot be
 * trusted, nor passed down). One walk answers for all wanted programs at
 * once.
 */
static __always_inline bool check_process_lineage(__u32 want) {
  if (!vexa_current_is_root()) return false;
  struct lineage_walk w = {.pid = (__s32)vexa_current_tgid(), .want = want, .start = 0, .yes = false};
  bpf_loop(LINEAGE_WALK_MAX, lineage_step, &w, 0);
  return w.yes;
}

/* ---- trust check ------------------------------------------------------------ */

#define TRUST_NONE 0
#define TRUST_CACHED 1 /* cached trust for this object and version: the global entry */
#define TRUST_FOUND 2  /* an ancestor's identity is a subject of the object */

struct trust_walk {
  void* inner;
  bufs_k* object;
  bufs_k* tkey;
  __s32 pid;
  __s32 version;
  __s32 trusted_pid;
  __u32 kind;
  __u64 start; /* the start of the process whose entry comes next, 0 unknown */
  data_t found;
};

/*
 * The kernel id of a rule map. User space replaces an object's rule map
 * whole whenever its subjects change, and the kernel never hands out an id
 * twice while the old map can still be referenced, so trust cached for one
 * map never answers for the rules of another, also when an object is
 * removed and created again and its versions start over.
 */
static __always_inline __u32 rule_map_gen(void* inner) {
  /* a plain load: the verifier allows reading a map's fields, not arithmetic on its pointer */
  return ((struct bpf_map*)inner)->id;
}

/*
 * Records in the process's entry that it is trusted for `object` at
 * `version`. The entry is copied, changed and written back whole, and only
 * if it still exists.
 */
static __always_inline void trust_write_back(const struct fctx* c, __s32 pid, const proc_value* e, __s32 version,
                                             __u32 gen, __u32 fileauth, const bufs_k* object) {
  proc_value* w = vexa_slot(&proc_pools, PROC_POOLS_TRUST);
  if (!w) return;
  __builtin_memcpy(w, e, sizeof(*w));
  w->is_trust = 1;
  w->version = version;
  w->trust_gen = gen;
  w->fileauth = fileauth;
  vexa_copy256(w->trust_path, object->path);
  /* the slot and the object key are per-CPU scratch: write only what this decision built */
  if (!scratch_kept(c)) return;
  bpf_map_update_elem(&proc_pool, &pid, w, BPF_EXIST);
}

/* One step of the trust walk: the entry `e` of process `pid`; 1 ends the walk. */
static __always_inline long trust_step_entry(struct trust_walk* w, __s32 pid, proc_value* e) {
  /* a tainted process lends no rights, neither its own nor its ancestors', nor a pid given again */
  if (!e || (e->flags & PROC_FLAG_TAINTED) || !entry_is_parent(e, w->start)) return 1;
  vexa_trace(VEXA_TRACE_ALL, "===checking===:%s,%d,%s", e->pid_path, pid, w->object->path);

  /* the map's id is read here only: a value carried through the whole decision costs the verifier dearly */
  if (w->version != 0 && e->version == w->version && e->is_trust && e->trust_gen == rule_map_gen(w->inner) &&
      keys_equal(e->trust_path, w->object->path)) {
    vexa_trace(VEXA_TRACE_ALL, "===checking===:rule_version=%d,node->version=%d", w->version, e->version);
    w->kind = TRUST_CACHED;
    w->trusted_pid = pid;
    /* the rights cached are those of the subject entry that made it trusted */
    w->found.filemask = (__u8)e->fileauth;
    return 1;
  }

  vexa_zero256(w->tkey->path);
  bpf_probe_read_kernel_str(w->tkey->path, MAX_STRING_SIZE, e->pid_path);
  data_t found;
  if (read_rule(w->inner, w->tkey, &found)) {
    vexa_trace(VEXA_TRACE_ALL, "===yes===");
    w->found = found;
    w->kind = TRUST_FOUND;
    w->trusted_pid = pid;
    return 1;
  }
  vexa_trace(VEXA_TRACE_ALL, "===no===");
  w->pid = e->ppid;
  w->start = e->pstart;
  return 0;
}

static __always_inline long trust_step(__u32 index, void* data) {
  struct trust_walk* w = data;
  __s32 pid = w->pid;
  if (pid == 1) return 1;
  vexa_trace(VEXA_TRACE_ALL, "===checking+++++++++===:%d", pid);
  return trust_step_entry(w, pid, bpf_map_lookup_elem(&proc_pool, &pid));
}

/*
 * The current process's own entry is checked inline, with the entry the
 * decision looked up already: it holds the trust cached last.
 */
#define TRUST_WALK_INLINE_STEPS 1
VEXA_LOOP_STEPS(trust_cb, trust_step, TRUST_WALK_INLINE_STEPS)

/*
 * check_process_trust_by_pid: walks from the current process up its
 * ancestors until one is a subject of `object` (or was found trusted for
 * this object and rule version before). On success *out is the entry that
 * decides and c->trust notes what trust_commit will cache: the trust for
 * this object in the entry of the ancestor found and of the current process.
 */
static __always_inline bool check_process_trust_by_pid(struct fctx* c, void* inner, bufs_k* object, bool has_global,
                                                       const data_t* global, data_t* out) {
  __s32 input_pid = (__s32)vexa_current_tgid();
  struct trust_walk w = {
      .inner = inner,
      .object = object,
      .tkey = c->tkey,
      .pid = input_pid,
      .version = has_global ? (__s32)global->vermask : 0,
      .trusted_pid = 0,
      .kind = TRUST_NONE,
      .start = 0,
  };
  vexa_trace(VEXA_TRACE_ALL, "===version===:%d", w.version);
  if (input_pid != 1 && !trust_step_entry(&w, input_pid, fctx_self(c)))
    bpf_loop(TRUST_WALK_MAX - TRUST_WALK_INLINE_STEPS, trust_cb, &w, 0);
  if (w.kind == TRUST_NONE) return false;
  if (w.kind == TRUST_CACHED) {
    *out = *global;
    out->filemask = w.found.filemask;
  } else {
    *out = w.found;
  }
  c->trust.kind = w.kind;
  c->trust.pid = w.trusted_pid;
  c->trust.self = input_pid;
  c->trust.version = w.version;
  c->trust.inner = inner;
  c->trust.found_mask = w.found.filemask;
  c->trust.self_mask = out->filemask;
  c->trust.object = object;
  return true;
}

/* Whether trust_commit has anything to write. */
static __always_inline bool trust_pending(const struct fctx* c) {
  return c->trust.kind == TRUST_FOUND || (c->trust.kind == TRUST_CACHED && c->trust.pid != c->trust.self);
}

/* Caches the noted trust in the process table. */
static __always_inline void trust_commit(struct fctx* c) {
  struct trust_note* t = &c->trust;
  if (t->kind == TRUST_NONE || !t->object || !t->inner) return;
  __s32 pid = t->pid;
  __s32 self = t->self;
  proc_value* e;
  if (t->kind == TRUST_FOUND) {
    e = bpf_map_lookup_elem(&proc_pool, &pid);
    if (e) trust_write_back(c, pid, e, t->version, rule_map_gen(t->inner), t->found_mask, t->object);
  }
  if (pid != self) {
    e = fctx_self(c);
    if (e) trust_write_back(c, self, e, t->version, rule_map_gen(t->inner), t->self_mask, t->object);
  }
}

/* ---- directory walks -------------------------------------------------------- */

struct dir_walk {
  const char* text; /* the path whose directories are walked */
  bufs_k* key;      /* receives each directory key */
  struct path_marks* marks;
  void* map;   /* subject walks: the inner map searched */
  void* found; /* object walks: the inner map of the directory found */
  __u32 found_len; /* object walks: the length of its key */
  bool hit;
  data_t value; /* subject walks: the rule found */
  bool subject;
};

/* Writes the first `len` characters of `text` (a 256-byte key slot) into `key`, zero-filled. */
static __always_inline void make_prefix_key(bufs_k* key, const char* text, __u32 len) {
  vexa_put_key((__u64*)key->path, (const __u64*)text, len);
}

static __always_inline long dir_step(__u32 index, void* data) {
  struct dir_walk* w = data;
  if (index >= w->marks->count) return 1;
  __u32 pos = w->marks->pos[index & (PATH_MARKS_MAX - 1)];
  __u32 len = pos - w->marks->start;
  if (len == 0 || len >= MAX_STRING_SIZE) return 0;
  if (!w->subject && !hips_may_hold(w->text, len)) return 0;
  make_prefix_key(w->key, w->text, len);
  if (w->subject) {
    data_t v;
    if (read_rule(w->map, w->key, &v)) {
      w->value = v;
      w->hit = true;
      return 1;
    }
    return 0;
  }
  void* inner = bpf_map_lookup_elem(&vexa_hips, w->key);
  if (inner) {
    w->found = inner;
    w->found_len = len;
    w->hit = true;
    return 1;
  }
  return 0;
}

/* The nearest directories are tried inline: rules mostly name them. */
#define DIR_WALK_INLINE_STEPS 2
VEXA_LOOP_STEPS(dir_cb, dir_step, DIR_WALK_INLINE_STEPS)

/*
 * Parent directories of the object, deepest first: the inner map of the
 * first directory that has rules, with its key left in the directory slot;
 * NULL when none has.
 */
static __always_inline void* object_dir_walk(struct fctx* c) {
  struct dir_walk w = {
      .text = c->obj->path,
      .key = c->dir,
      .marks = c->omarks,
      .found = NULL,
      .found_len = 0,
      .hit = false,
      .subject = false};
  VEXA_LOOP(PATH_MARKS_MAX, DIR_WALK_INLINE_STEPS, dir_step, dir_cb, &w);
  c->dir_key_len = w.found_len;
  return w.hit ? w.found : NULL;
}

/* Directories of the subject, deepest first, as subjects of `inner`. */
static __always_inline bool subject_dir_walk(struct fctx* c, void* inner, data_t* out) {
  const char* subject = fctx_subject(c);
  struct dir_walk w = {
      .text = subject,
      .key = c->tkey,
      .marks = c->smarks,
      .map = inner,
      .hit = false,
      .subject = true};
  VEXA_LOOP(PATH_MARKS_MAX, DIR_WALK_INLINE_STEPS, dir_step, dir_cb, &w);
  if (w.hit) *out = w.value;
  return w.hit;
}

/* ---- decisions ------------------------------------------------------------ */

/* Whether the acting process is tainted: it is then a subject that no rule names. */
static __always_inline bool subject_tainted(struct fctx* c) {
  proc_value* e = fctx_self(c);
  return e && (e->flags & PROC_FLAG_TAINTED);
}

/* ---- the last allowed open ------------------------------------------------ */

/*
 * Whether the kept verdict `v` was decided under rules generation `gen` for
 * the task as it is now: its program, mount namespace, process flags and
 * identity.
 */
static __always_inline bool open_verdict_for(const struct open_verdict* v, __u64 gen, struct task_struct* task,
                                             const proc_value* e) {
  return v->gen == gen && v->exec_id == task->self_exec_id && v->mnt_ns == (__u64)task->nsproxy->mnt_ns &&
         v->flags == e->flags && keys_equal(v->identity, e->pid_path);
}

/* Whether kept pair `kept` names the open of pair `now` (which is known). */
static __always_inline bool open_pair_same(const struct open_pair* kept, const struct open_pair* now) {
  const __u64* a = (const __u64*)kept;
  const __u64* b = (const __u64*)now;
  __u64 diff = 0;
#pragma unroll
  for (__u32 i = 0; i < OPEN_PAIR_WORDS; i++) diff |= a[i] ^ b[i];
  return diff == 0;
}

static __always_inline void open_pair_keep(struct open_pair* to, const struct open_pair* from) {
  __u64* t = (__u64*)to;
  const __u64* f = (const __u64*)from;
#pragma unroll
  for (__u32 i = 0; i < OPEN_PAIR_WORDS; i++) t[i] = f[i];
}

/* The index of `v`'s path that is the object path in the scratch; OPEN_VERDICT_PATHS when none is. */
static __always_inline __u32 open_verdict_path_of(const struct open_verdict* v, const struct fctx_scratch* sc) {
#pragma unroll
  for (__u32 i = 0; i < OPEN_VERDICT_PATHS; i++)
    if (v->paths[i].ops && keys_equal(v->paths[i].object, sc->obj.path)) return i;
  return OPEN_VERDICT_PATHS;
}

/*
 * Whether one of the thread's last allowed opens answers for this one
 * (`op` of the object in the decision scratch, whose owner tag is
 * `owner`): the same path, under the same rules generation, by the same
 * program and process identity, not tainted since. The rules decide by
 * path, subject and rules alone, so the verdict is what deciding again
 * would give. The generation read here is kept in the scratch for
 * vexa_open_verdict_take; the other decisions leave it 0 and keep nothing.
 * Global functions, verified once: 1 yes, 0 no.
 */
__attribute__((noinline)) int vexa_open_verdict_holds(__u32 op, __u64 owner) {
  struct fctx_scratch* sc = vexa_slot(&fctx_scratch, 0);
  if (!sc || !vexa_scratch_kept(&sc->owner, owner) || op > 31) return 0;
  /* read before the rules: a change after this makes what is decided now stale */
  __u64 gen = rules_gen_now();
  sc->gen = gen;
  if (!gen) return 0;
  struct task_struct* task = bpf_get_current_task_btf();
  struct open_verdict* v = bpf_task_storage_get(&open_verdicts, task, 0, 0);
  if (!v) return 0;
  __s32 tgid = (__s32)vexa_current_tgid();
  const proc_value* e = bpf_map_lookup_elem(&proc_pool, &tgid);
  if (!e || (e->flags & PROC_FLAG_TAINTED) || !open_verdict_for(v, gen, task, e)) return 0;
  __u32 i = open_verdict_path_of(v, sc);
  if (i >= OPEN_VERDICT_PATHS) return 0;
  struct open_verdict_path* kept = &v->paths[i & (OPEN_VERDICT_PATHS - 1)];
  if (!(kept->ops & (1u << op))) return 0;
  /* the path was built after the pair was read: the pair names it from now on */
  open_pair_keep(&kept->pair, &v->now);
  return 1;
}

/*
 * Whether one of the thread's kept paths (`v`, the thread's own) answers
 * for the open whose pair open_pair_read put in it, without a path being built
 * or a decision begun: the kept pair is the same, so the open is of the
 * kept path (see struct open_pair), and the rest of the verdict holds as
 * in vexa_open_verdict_holds.
 */
__attribute__((noinline)) int vexa_open_pair_holds(__u32 op, const struct open_verdict* v) {
  if (!v || op > 31) return 0;
  struct task_struct* task = bpf_get_current_task_btf();
  const struct open_pair* pair = &v->now;
  if (!pair->mnt) return 0;
  __u64 gen = rules_gen_now();
  if (!gen) return 0;
  /* the pairs first: an open of another file ends here */
  bool found = false;
#pragma unroll
  for (__u32 i = 0; i < OPEN_VERDICT_PATHS; i++)
    if ((v->paths[i].ops & (1u << op)) && open_pair_same(&v->paths[i].pair, pair)) found = true;
  if (!found) return 0;
  __s32 tgid = (__s32)vexa_current_tgid();
  const proc_value* e = bpf_map_lookup_elem(&proc_pool, &tgid);
  return e && !(e->flags & PROC_FLAG_TAINTED) && open_verdict_for(v, gen, task, e);
}

/*
 * Keeps an open that the rules allowed, with nothing to report (marked
 * kept), among the thread's last. The open's pair is kept with it; a
 * thread's first kept open has none (its verdict did not exist yet when
 * the open began), and its path gets one when it is opened again.
 */
__attribute__((noinline)) int vexa_open_verdict_take(__u32 op, __u64 owner) {
  struct fctx_scratch* sc = vexa_slot(&fctx_scratch, 0);
  if (!sc || !vexa_scratch_kept(&sc->owner, owner) || op > 31) return 0;
  __u64 gen = sc->gen;
  if (!gen || !sc->kept) return 0;
  struct task_struct* task = bpf_get_current_task_btf();
  __s32 tgid = (__s32)vexa_current_tgid();
  const proc_value* e = bpf_map_lookup_elem(&proc_pool, &tgid);
  if (!e || (e->flags & PROC_FLAG_TAINTED)) return 0;
  struct open_verdict* v = bpf_task_storage_get(&open_verdicts, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!v) return 0;
  if (!open_verdict_for(v, gen, task, e)) {
#pragma unroll
    for (__u32 i = 0; i < OPEN_VERDICT_PATHS; i++) v->paths[i].ops = 0;
    v->next = 0;
    v->gen = gen;
    v->exec_id = task->self_exec_id;
    v->mnt_ns = (__u64)task->nsproxy->mnt_ns;
    v->flags = e->flags;
    vexa_copy256(v->identity, e->pid_path);
  }
  __u32 i = open_verdict_path_of(v, sc);
  if (i >= OPEN_VERDICT_PATHS) {
    i = v->next & (OPEN_VERDICT_PATHS - 1);
    v->next = i + 1;
    v->paths[i].ops = 0;
    vexa_copy256(v->paths[i].object, sc->obj.path);
  }
  struct open_verdict_path* kept = &v->paths[i & (OPEN_VERDICT_PATHS - 1)];
  kept->ops |= 1u << op;
  open_pair_keep(&kept->pair, &v->now);
  /* the path came from per-CPU scratch: kept only if no other decision wrote into it meanwhile */
  if (!vexa_scratch_kept(&sc->owner, owner)) kept->ops = 0;
  return 0;
}

/* What the rules say, before the lineage allow-list and the report. */
#define VERDICT_ALLOW 0        /* allowed, not reported */
#define VERDICT_BLOCK 1        /* refused and reported */
#define VERDICT_MONITOR 2      /* allowed and reported */
#define VERDICT_RET 3          /* the incoming result of the execution hook */
#define VERDICT_FALL_THROUGH 4 /* an exact object's rules leave the decision to its directories */

static __always_inline int decision(__u32 op, const data_t* entry, bool has_global, const data_t* global) {
  if (!has_global || (entry->filemask & RULE_ALL)) return VERDICT_ALLOW;
  __u8 bit;
  switch (op) {
    case FILE_OP_READ:
      bit = RULE_READ;
      break;
    case FILE_OP_WRITE:
      bit = RULE_WRITE;
      break;
    case FILE_OP_LINK_OBJECT:
      bit = RULE_WRITE | RULE_READ;
      break;
    case FILE_OP_DELETE:
      bit = RULE_DELETE;
      break;
    case FILE_OP_CREATE:
      bit = RULE_CREATE;
      break;
    case FILE_OP_MV:
      bit = RULE_MV;
      break;
    default:
      return VERDICT_ALLOW;
  }
  if ((entry->filemask & bit) == bit) return VERDICT_ALLOW;
  if (global->defensemask & DENY_BLOCK) return VERDICT_BLOCK;
  if (global->defensemask & DENY_MON) return VERDICT_MONITOR;
  return VERDICT_ALLOW;
}

/* The verdict of a matched rule entry (the "all" entry, a trusted or a named subject). */
static __always_inline int verdict_with(struct fctx* c, __u32 op, const data_t* entry, bool has_global,
                                        const data_t* global) {
  if (c->exec) {
    if (!(entry->filemask & (RULE_ALL | RULE_EXEC)) && has_global) {
      if (global->defensemask & DENY_BLOCK) return VERDICT_BLOCK;
      if (global->defensemask & DENY_MON) return VERDICT_MONITOR;
    }
    return VERDICT_RET;
  }
  return decision(op, entry, has_global, global);
}

/* The verdict of one object's rules (`exact`) or of its nearest directory with rules. */
static __always_inline int verdict_rules(struct fctx* c, void* inner, bufs_k* object, bool exact, bool tree,
                                         __u32 op) {
  data_t global = {};
  data_t entry = {};
  bool has_global = read_rule(inner, &rule_key_global, &global);
  if (!has_global)
    vexa_trace(VEXA_TRACE_EVENTS, "[NOT FOUND global] obj:%s, subject:%s\n", c->obj->path, fctx_subject(c));

  __u32 object_len = exact ? c->omarks->len : c->dir_key_len;
  /* the key filter knows the "all" entries of vexa_hips only */
  if ((tree || hips_may_have_all(object->path, object_len)) && read_rule(inner, &rule_key_all, &entry))
    return verdict_with(c, op, &entry, has_global, &global);
  if (!subject_tainted(c)) {
    if (check_process_trust_by_pid(c, inner, object, has_global, &global, &entry))
      return verdict_with(c, op, &entry, has_global, &global);
    if (subject_dir_walk(c, inner, &entry)) return verdict_with(c, op, &entry, has_global, &global);
  }

  if (!has_global) {
    if (exact) vexa_trace(VEXA_TRACE_EVENTS, "[NOT FOUND global] obj:%s, subject:%s\n", c->obj->path, fctx_subject(c));
    return VERDICT_ALLOW;
  }
  if (global.defensemask & DENY_BLOCK) return VERDICT_BLOCK;
  if (global.defensemask & DENY_MON) return VERDICT_MONITOR;
  return exact ? VERDICT_FALL_THROUGH : VERDICT_ALLOW;
}

static __always_inline int verdict_object(struct fctx* c, void* inner, bufs_k* object, bool exact, __u32 op) {
  return verdict_rules(c, inner, object, exact, false, op);
}

/*
 * Turns a verdict into the hook's result. The agent, the container runtimes
 * and their descendants are allowed silently, so the lineage allow-list is
 * checked only when the verdict would refuse, report, keep a refusal of the
 * execution hook or cache trust; then the trust is cached and the access
 * reported.
 */
static __always_inline int enforce_verdict(struct fctx* c, __u32 op, int v) {
  /* an allow with nothing to report: kept as the thread's verdict (an open's) */
  bool silent_allow = v == VERDICT_ALLOW || (v == VERDICT_RET && c->ret == 0);
  if (silent_allow && !trust_pending(c)) {
    if (!scratch_kept(c)) return scratch_lost();
    c->sc->kept = 1;
    return VEXA_ALLOW;
  }
  if (check_process_lineage(LINEAGE_FILE_ALLOW)) return VEXA_ALLOW;
  if (!scratch_kept(c)) return scratch_lost();
  trust_commit(c);
  /* with the trust cached, the allow is one to keep like any other */
  if (silent_allow) c->sc->kept = 1;
  if (v == VERDICT_BLOCK) return fctx_report(c, op, VEXA_DECISION_BLOCK) ? VEXA_EACCES : scratch_lost();
  if (v == VERDICT_MONITOR) return fctx_report(c, op, VEXA_DECISION_MONITOR) ? VEXA_ALLOW : scratch_lost();
  return v == VERDICT_RET ? c->ret : VEXA_ALLOW;
}

/*
 * The decision procedure of the file, execution and mount hooks, for the
 * object whose path and marks are in the object slot. `c` has its subject
 * task, execution flag and incoming result set.
 */
static __always_inline int enforce_object(struct fctx* c, __u32 op) {
  /* An object whose path cannot be known may be any object: refused. */
  if (c->omarks->fault == PATH_FAULT_LOST) return scratch_lost();
  if (c->omarks->fault) return enforce_verdict(c, op, VERDICT_BLOCK);

  void* exact = hips_may_hold(c->obj->path, c->omarks->len) ? bpf_map_lookup_elem(&vexa_hips, c->obj) : NULL;
  void* dir = NULL;
  if (!exact) {
    dir = object_dir_walk(c);
    if (!dir) return enforce_verdict(c, op, VERDICT_RET);
  }

  int v = VERDICT_FALL_THROUGH;
  if (exact) v = verdict_object(c, exact, c->obj, true, op);
  if (v == VERDICT_FALL_THROUGH) {
    if (exact) dir = object_dir_walk(c);
    v = dir ? verdict_object(c, dir, c->dir, false, op) : VERDICT_RET;
  }
  return enforce_verdict(c, op, v);
}

/* The same for the object (mount, dentry), whose path is built first. */
static __always_inline int enforce_path(struct fctx* c, struct vfsmount* mnt, struct dentry* dentry, __u32 op) {
  fctx_object(c, mnt, dentry);
  return enforce_object(c, op);
}

/*
 * Reads the pair of an open of (mnt, dentry), before its path is built:
 * the sequence counts and names_gen first, so that a change that comes
 * while the rest is read, or while the path is built, leaves the kept pair
 * stale. All zero when the open cannot be named by its pair: its path is
 * not known to the decision, a rename or mount change is under way, the
 * counts cannot be read, or the file has no parent or more than one link.
 */
static __always_inline void open_pair_read(struct open_pair* p, struct vfsmount* mnt, struct dentry* dentry,
                                           bool unknown) {
  __builtin_memset(p, 0, sizeof(*p));
  if (unknown) return;
  __u64 seqs = tree_seqs();
  if (seqs & 1) return;
  __u64 names = *(volatile __u64*)&names_gen;
  asm volatile("" ::: "memory");
  struct inode* inode = dentry->d_inode;
  struct dentry* parent = dentry->d_parent;
  if (!inode || !parent || parent == dentry || inode->i_nlink != 1) return;
  struct inode* dir = parent->d_inode;
  if (!dir) return;
  p->dentry = (__u64)dentry;
  p->inode = (__u64)inode;
  p->ino = inode->i_ino;
  p->generation = inode->i_generation;
  p->parent = (__u64)parent;
  p->parent_inode = (__u64)dir;
  p->parent_ino = dir->i_ino;
  /* in two reads: older verifiers do not take one word across the union's halves */
  p->hash_len = (__u64)dentry->d_name.hash | (__u64)dentry->d_name.len << 32;
  p->seqs = seqs;
  p->names_gen = names;
  /* vexa_current_is_root, with the credentials read directly */
  p->root = (__u32)bpf_get_current_uid_gid() == 0 && bpf_get_current_task_btf()->cred->euid.val == 0;
  p->mnt = (__u64)mnt;
}

/*
 * An open of `file` for `op` (read or write): decided as the path hooks
 * decide, except that the thread's last allowed opens answer without the
 * rule lookups while they hold: by the file's pair where it names a kept
 * path, else by the path built.
 */
static __always_inline int decide_open_rules(struct vfsmount* mnt, struct dentry* dentry, __u32 op, bool unknown) {
  struct task_struct* task = bpf_get_current_task_btf();
  struct fctx c;
  if (!fctx_init(&c, task)) return VEXA_ALLOW;
  fctx_object(&c, mnt, dentry);
  if (unknown) {
    no_path(c.obj->path, c.omarks);
    c.omarks->fault = PATH_FAULT_UNKNOWN;
  }
  if (!c.omarks->fault && vexa_open_verdict_holds(op, c.owner))
    return scratch_kept(&c) ? VEXA_ALLOW : scratch_lost();
  int ret = enforce_object(&c, op);
  if (ret == VEXA_ALLOW) vexa_open_verdict_take(op, c.owner);
  return ret;
}

/*
 * Whether `file` was opened under another file's path (see
 * vexa_stacked_names_clear) by a process that does not run as root: an
 * overlay that a user namespace made, opening a file of its layers. Only
 * root's overlays are trusted to show their layers' files under their own
 * paths.
 */
static __always_inline bool opened_under_other_path(struct file* file) {
  return file->f_inode != file->f_path.dentry->d_inode && !vexa_current_is_root();
}

static __always_inline int decide_open(struct file* file, __u32 op) {
  struct vfsmount* mnt = file->f_path.mnt;
  struct dentry* dentry = file->f_path.dentry;
  /* decided by the file's own path, which is not known to the decision: refused where it may have rules */
  bool unknown = opened_under_other_path(file);
  if (unknown) {
    struct mnt_namespace* own_ns = bpf_get_current_task_btf()->nsproxy->mnt_ns;
    struct stacked_args a = {.inode = (__u64)file->f_inode, .ns_root = (__u64)own_ns->root, .own_ns = (__u64)own_ns};
    if (vexa_stacked_names_clear(&a)) return VEXA_ALLOW;
  } else if (object_without_rules(mnt, dentry)) {
    return VEXA_ALLOW;
  }
  /* a thread with kept opens: this one's pair first, which may answer it */
  struct open_verdict* v = bpf_task_storage_get(&open_verdicts, bpf_get_current_task_btf(), 0, 0);
  if (v) {
    open_pair_read(&v->now, mnt, dentry, unknown);
    if (vexa_open_pair_holds(op, v)) return VEXA_ALLOW;
  }
  return VEXA_IN_FLIGHT_RAW(decide_open_rules(mnt, dentry, op, unknown));
}

static __always_inline int enforce_path_rules(struct vfsmount* mnt, struct dentry* dentry, __u32 op) {
  struct fctx c;
  if (!fctx_init(&c, bpf_get_current_task_btf())) return VEXA_ALLOW;
  return enforce_path(&c, mnt, dentry, op);
}

/*
 * The prog arrays through which a decision that lost its scratch is made
 * again (see DECIDED_OR_AGAIN), one per hook. User space fills the arrays
 * of the programs that only some kernels load (again_setattr,
 * again_truncate); the object fills the others.
 */
int proc_exec(unsigned long long* ctx);
int file_mmap(unsigned long long* ctx);
int file_mprotect(unsigned long long* ctx);
int kill_process(unsigned long long* ctx);
int file_unlink(unsigned long long* ctx);
int file_rmdir(unsigned long long* ctx);
int file_tree_rmdir(unsigned long long* ctx);
int file_mkdir(unsigned long long* ctx);
int file_create(unsigned long long* ctx);
int file_symlink(unsigned long long* ctx);
int file_link_old(unsigned long long* ctx);
int file_link_new(unsigned long long* ctx);
int file_trunc_path(unsigned long long* ctx);
int file_rename_old(unsigned long long* ctx);
int file_rename_new(unsigned long long* ctx);
int file_tree_rename(unsigned long long* ctx);
int file_tree_rename_new(unsigned long long* ctx);
int file_mount(unsigned long long* ctx);
int file_move_mount(unsigned long long* ctx);
AGAIN_ARRAY(again_exec, 1) = {.values = {[0] = (void*)&proc_exec}};
AGAIN_ARRAY(again_mmap, 1) = {.values = {[0] = (void*)&file_mmap}};
AGAIN_ARRAY(again_mprotect, 1) = {.values = {[0] = (void*)&file_mprotect}};
AGAIN_ARRAY(again_kill, 1) = {.values = {[0] = (void*)&kill_process}};
AGAIN_ARRAY(again_unlink, 1) = {.values = {[0] = (void*)&file_unlink}};
#define AGAIN_RMDIR 0
#define AGAIN_TREE_RMDIR 1
AGAIN_ARRAY(again_rmdir, 2) = {.values = {[AGAIN_RMDIR] = (void*)&file_rmdir,
                                          [AGAIN_TREE_RMDIR] = (void*)&file_tree_rmdir}};
AGAIN_ARRAY(again_mkdir, 1) = {.values = {[0] = (void*)&file_mkdir}};
AGAIN_ARRAY(again_mknod, 1) = {.values = {[0] = (void*)&file_create}};
AGAIN_ARRAY(again_symlink, 1) = {.values = {[0] = (void*)&file_symlink}};
#define AGAIN_LINK_OLD 0
#define AGAIN_LINK_NEW 1
AGAIN_ARRAY(again_link, 2) = {.values = {[AGAIN_LINK_OLD] = (void*)&file_link_old,
                                         [AGAIN_LINK_NEW] = (void*)&file_link_new}};
AGAIN_ARRAY(again_trunc_path, 1) = {.values = {[0] = (void*)&file_trunc_path}};
#define AGAIN_RENAME_OLD 0
#define AGAIN_RENAME_NEW 1
#define AGAIN_TREE_RENAME 2
#define AGAIN_TREE_RENAME_NEW 3
AGAIN_ARRAY(again_rename, 4) = {.values = {[AGAIN_RENAME_OLD] = (void*)&file_rename_old,
                                           [AGAIN_RENAME_NEW] = (void*)&file_rename_new,
                                           [AGAIN_TREE_RENAME] = (void*)&file_tree_rename,
                                           [AGAIN_TREE_RENAME_NEW] = (void*)&file_tree_rename_new}};
AGAIN_ARRAY(again_mount, 1) = {.values = {[0] = (void*)&file_mount}};
AGAIN_ARRAY(again_move_mount, 1) = {.values = {[0] = (void*)&file_move_mount}};
/* filled by user space */
AGAIN_ARRAY(again_setattr, 1);
AGAIN_ARRAY(again_truncate, 1);

#define PATH_HOOK_DECIDED(ctx, again, slot, mnt, dentry, op) \
  DECIDED_OR_AGAIN(ctx, again, slot, decide_path_hooks(mnt, dentry, op))

/* The decision of a path hook; a lost scratch returns as is. */
static __always_inline int decide_path_hooks(struct vfsmount* mnt, struct dentry* dentry, __u32 op) {
  /* Objects without rules are allowed without any further work. */
  if (object_without_rules(mnt, dentry)) return VEXA_ALLOW;
  return VEXA_IN_FLIGHT_RAW(enforce_path_rules(mnt, dentry, op));
}

/*
 * Renaming or removing a directory moves or removes every protected object
 * below it, so it needs the move right on all of them: the directory's
 * merged rules in hips_tree decide, after the directory's own rules (the
 * rename and rmdir programs) have allowed it. Directories above no
 * protected object have no entry. Files are left to those programs.
 */
static __always_inline int match_and_enforce_tree(struct vfsmount* mnt, struct dentry* dentry) {
  struct inode* inode = BPF_CORE_READ(dentry, d_inode);
  if (!inode || (BPF_CORE_READ(inode, i_mode) & S_IFMT) != S_IFDIR) return VEXA_ALLOW;
  struct fctx c;
  if (!fctx_init(&c, bpf_get_current_task_btf())) return VEXA_ALLOW;
  fctx_object(&c, mnt, dentry);
  /* an unknown path is refused by the directory's own decision, which builds it again */
  if (c.omarks->fault == PATH_FAULT_LOST) return scratch_lost();
  if (c.omarks->fault) return VEXA_ALLOW;
  void* rules = bpf_map_lookup_elem(&hips_tree, c.obj);
  if (!rules) return scratch_kept(&c) ? VEXA_ALLOW : scratch_lost();
  int v = verdict_rules(&c, rules, c.obj, true, true, FILE_OP_MV);
  return enforce_verdict(&c, FILE_OP_MV, v == VERDICT_FALL_THROUGH ? VERDICT_ALLOW : v);
}

/* ---- process entries and script identity --------------------------------- */

/*
 * The slots that the process probes share with the script and taint steps
 * (the probe and taint entries of proc_pools, the name and open-path slots
 * of bufs) have one tag between them: every program that writes into one
 * of them takes the tag first. The probes do not run preempted, so they
 * only take it; the steps check it before they write what they built
 * there into the process table.
 */
VEXA_TAG_MAP(side_scratch_tag);

static __always_inline __u64 side_scratch_take(void) { return vexa_tag_take(&side_scratch_tag); }

static __always_inline bool side_scratch_kept(__u64 tag) { return vexa_tag_kept(&side_scratch_tag, tag); }

/* The start of a task's process in clock ticks since boot, as /proc/PID/stat gives it (USER_HZ 100). */
static __always_inline __u64 process_start(struct task_struct* task) {
  return BPF_CORE_READ(task, group_leader, start_boottime) / 10000000ULL;
}

/* Fills the probes' entry slot: parent, no identity yet, no cached trust. */
static __always_inline proc_value* probe_slot(struct task_struct* self, struct task_struct* parent, __u32 flags) {
  proc_value* e = vexa_slot(&proc_pools, PROC_POOLS_PROBE);
  if (!e) return NULL;
  side_scratch_take();
  e->ppid = BPF_CORE_READ(parent, tgid);
  e->start = process_start(self);
  e->pstart = process_start(parent);
  e->version = 0;
  e->is_trust = 0;
  e->flags = flags;
  vexa_zero256(e->trust_path);
  return e;
}

/* The same with the identity copied from `identity`; NULL when it is empty. */
static __always_inline proc_value* probe_entry(struct task_struct* self, struct task_struct* parent,
                                               const char* identity, __u32 flags) {
  proc_value* e = probe_slot(self, parent, flags);
  if (!e) return NULL;
  vexa_zero256(e->pid_path);
  if (bpf_probe_read_kernel_str(e->pid_path, MAX_STRING_SIZE, identity) <= 1) return NULL;
  return e;
}

/* The flags of the entry of `tgid`, 0 without one. */
static __always_inline __u32 entry_flags(__s32 tgid) {
  proc_value* e = bpf_map_lookup_elem(&proc_pool, &tgid);
  return e ? e->flags : 0;
}

#define S_IWGRP 00020
#define S_IWOTH 00002

/*
 * Whether root vouches for the contents of `file`: root owns it and neither
 * its group nor others may write it. Anybody else could have put any code
 * into it.
 */
static __always_inline bool file_is_clean(struct file* file) {
  struct inode* inode = file->f_inode;
  if (!inode) return false;
  return inode->i_uid.val == 0 && !(inode->i_mode & (S_IWGRP | S_IWOTH));
}

/*
 * Mounts an unprivileged user made: a mount in a mount namespace that a user
 * namespace other than the initial one owns, and not one of the mounts that
 * the namespace copied from its parent (the kernel locks those). Such a
 * mount can show any file at any path, /usr/bin/containerd included.
 */
#define USER_MOUNT_WALK_MAX 16

struct user_mount_walk {
  struct mount* mnt;
  bool found;
};

static long user_mount_step(__u32 index, void* data) {
  struct user_mount_walk* w = data;
  struct mount* m = w->mnt;
  if (!m) return 1;
  struct mnt_namespace* ns = BPF_CORE_READ(m, mnt_ns);
  if (ns && BPF_CORE_READ(ns, user_ns, level) != 0 && !(BPF_CORE_READ(m, mnt.mnt_flags) & VEXA_MNT_LOCKED)) {
    w->found = true;
    return 1;
  }
  struct mount* parent = BPF_CORE_READ(m, mnt_parent);
  if (parent == m) return 1;
  w->mnt = parent;
  return 0;
}

/* Whether the path of `file` passes through a mount an unprivileged user made. */
static __always_inline bool reached_through_user_mount(struct file* file) {
  struct vfsmount* vfsmnt = file->f_path.mnt;
  if (!vfsmnt) return false;
  struct user_mount_walk w = {
      .mnt = (struct mount*)((char*)vfsmnt - bpf_core_field_offset(struct mount, mnt)),
      .found = false,
  };
  bpf_loop(USER_MOUNT_WALK_MAX, user_mount_step, &w, 0);
  return w.found;
}

/*
 * Marks the process of `task` tainted (see PROC_FLAG_TAINTED) and drops its
 * cached trust. A process without an entry gets one, with its executable as
 * identity, so that the mark is not lost.
 */
/*
 * After an entry of `tgid` was stored from the taint slot: when another
 * program may have written into the slot meanwhile, the entry stored may
 * hold its values, so the mark is set again in the stored entry itself. A
 * tainted entry gives no rights, whatever identity it holds.
 */
static __always_inline void taint_kept(__s32 tgid, __u64 tag) {
  if (side_scratch_kept(tag)) return;
  proc_value* e = bpf_map_lookup_elem(&proc_pool, &tgid);
  if (!e) return;
  e->is_trust = 0;
  e->version = 0;
  e->flags |= PROC_FLAG_TAINTED;
}

static __always_inline void mark_tainted(struct task_struct* task) {
  __s32 tgid = task->tgid;
  proc_value* e = bpf_map_lookup_elem(&proc_pool, &tgid);
  if (e && (e->flags & PROC_FLAG_TAINTED) && !e->is_trust) return;
  proc_value* w = vexa_slot(&proc_pools, PROC_POOLS_TAINT);
  if (!w) return;
  __u64 tag = side_scratch_take();
  if (e) {
    __builtin_memcpy(w, e, sizeof(*w));
    w->flags |= PROC_FLAG_TAINTED;
    w->is_trust = 0;
    w->version = 0;
    bpf_map_update_elem(&proc_pool, &tgid, w, BPF_EXIST);
    taint_kept(tgid, tag);
    return;
  }
  w->fileauth = 0;
  w->ppid = task->real_parent->tgid;
  w->start = process_start(task);
  w->pstart = process_start(task->real_parent);
  w->version = 0;
  w->is_trust = 0;
  w->flags = PROC_FLAG_TAINTED;
  vexa_zero256(w->trust_path);
  get_subject_path(task, w->pid_path, NULL);
  bpf_map_update_elem(&proc_pool, &tgid, w, BPF_NOEXIST);
  taint_kept(tgid, tag);
}

/*
 * A shell that opens the script it was started with takes the script as
 * identity, once the open was decided and allowed: the first open of that
 * name ends the remembered script either way. A script that root does not
 * vouch for (see file_is_clean) gives no identity and taints the shell,
 * which runs a user's code. The identity is the script's full path across
 * mounts, marked as a script's.
 */
static __always_inline void take_script_identity(struct file* file, bool allowed) {
  __u64 id = bpf_get_current_pid_tgid();
  __u32 tgid = (__u32)(id >> 32);
  if (!script_may_be_remembered(tgid)) return;
  script_file_t* remembered = bpf_map_lookup_elem(&script_files_map, &tgid);
  if (!remembered) return;

  buf_t* name = vexa_slot(&bufs, BUFS_NAME);
  buf_t* path = vexa_slot(&bufs, BUFS_OPEN_PATH);
  if (!name || !path) return;
  struct dentry* dentry = file->f_path.dentry;
  if (!dentry) return;
  __u64 tag = side_scratch_take();
  get_decided_path(file->f_path.mnt, dentry, path->buf, NULL);
  vexa_zero256(name->buf);
  bpf_probe_read_kernel_str(name->buf, MAX_STRING_SIZE, dentry->d_name.name);

  struct task_struct* task = bpf_get_current_task_btf();
  if (!side_scratch_kept(tag)) {
    /* the names compared may be another decision's: whether this was the script is not known */
    forget_script(tgid);
    mark_tainted(task);
    return;
  }
  if (vexa_strcmp_loop(remembered->buf, name->buf) != 0 && vexa_strcmp_loop(remembered->buf, path->buf) != 0) return;
  vexa_trace(VEXA_TRACE_EVENTS, "[open]script opened: %s, pid:%d, allowed:%d\n", path->buf, tgid, allowed);
  forget_script(tgid);
  if (!allowed) return;

  if (!file_is_clean(file)) {
    mark_tainted(task);
    return;
  }
  __s32 pid = (__s32)tgid;
  __u32 flags = (entry_flags(pid) & PROC_FLAG_TAINTED) | PROC_FLAG_SCRIPT;
  proc_value* e = probe_entry(task, task->real_parent, path->buf, flags);
  if (e && !side_scratch_kept(tag)) {
    mark_tainted(task);
    return;
  }
  if (e) {
    bpf_map_update_elem(&proc_pool, &pid, e, BPF_ANY);
    vexa_trace(VEXA_TRACE_EVENTS, "======[search]update elem: pid:%d, path:%s, ppid:%d\n", pid, e->pid_path, e->ppid);
  }
}

/* ---- file hooks ------------------------------------------------------------ */

/*
 * Whether an open will empty the file: O_TRUNC on a regular file truncates
 * it whatever the access mode, O_RDONLY included, unless the open has just
 * created it.
 */
static __always_inline bool open_truncates(struct file* file) {
  if (!(file->f_flags & O_TRUNC) || (file->f_mode & FMODE_CREATED)) return false;
  struct inode* inode = file->f_inode;
  return inode && (inode->i_mode & S_IFMT) == S_IFREG;
}

/*
 * The truncation that an open with O_TRUNC goes on to do reaches a truncate
 * hook as well. The open has decided it as a write already (and reported it
 * when monitored), so an allowed truncating open leaves its task a note of
 * the file, and the truncate hook that finds the note for the same file
 * takes it and decides nothing more: one decision and one record per open.
 * A note is good for a short while only: the truncation follows its open at
 * once, and a note that another hook's refusal left behind must not stand
 * for a later truncation (then that truncation is simply decided again).
 */
#define OPEN_TRUNC_NOTE_NS (50ULL * 1000 * 1000)
struct open_trunc_note {
  __u64 dentry;
  __u64 at; /* bpf_ktime_get_ns() of the open */
};
struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct open_trunc_note);
} open_trunc_notes SEC(".maps");

static __always_inline void note_truncating_open(struct dentry* dentry) {
  struct open_trunc_note* n =
      bpf_task_storage_get(&open_trunc_notes, bpf_get_current_task_btf(), 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!n) return;
  n->dentry = (__u64)dentry;
  n->at = bpf_ktime_get_ns();
}

/* Whether the current task's last allowed truncating open was of `dentry`; takes the note. */
static __always_inline bool take_open_trunc_note(struct dentry* dentry) {
  struct open_trunc_note* n = bpf_task_storage_get(&open_trunc_notes, bpf_get_current_task_btf(), 0, 0);
  if (!n || n->dentry != (__u64)dentry) return false;
  n->dentry = 0;
  return bpf_ktime_get_ns() - n->at < OPEN_TRUNC_NOTE_NS;
}

/*
 * The script identity step needs the script's full path: a second path
 * builder in file_open, beside the decision's, would make the program more
 * than the verifier takes. So file_open hands an open of a task that may
 * have a script remembered to a program of its own, by a tail call that
 * carries the decision: the program of slot SCRIPT_STEP_READ takes the
 * step for an open the rules allowed for reading and allows it, the others
 * take the step for an open that gives no identity and return the
 * decision. The decision itself costs no second program on the hook.
 */
#define SCRIPT_STEP_READ 0    /* allowed, for reading */
#define SCRIPT_STEP_ALLOWED 1 /* allowed, not for reading */
#define SCRIPT_STEP_REFUSED 2 /* refused */
#define SCRIPT_STEPS 3

/*
 * The decoy check of the ransomware object runs on the open hook after the
 * file decision, and only for an open the decision allowed (a refusal ends
 * the hook's programs). While this object's file_open is attached, user
 * space puts the ransomware object's open program into slot 0 here instead
 * of attaching it, and the allowed open goes on to it by a tail call: the
 * open hook then runs one program's entry and exit, not two. An empty slot
 * (no ransomware object loaded) allows.
 */
#define OPEN_DECOY_CHECK 0
struct {
  __uint(type, BPF_MAP_TYPE_PROG_ARRAY);
  __uint(max_entries, 1);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, sizeof(__u32));
} open_decoy_check SEC(".maps");

/* The decoy check looks only at opens that may write or empty the file (see enforcer_ransomware). */
static __always_inline bool decoy_check_wanted(struct file* file) {
  return (file->f_mode & (FMODE_WRITE | FMODE_PREAD | FMODE_PWRITE)) || (file->f_flags & O_TRUNC);
}

/* Ends an allowed open: through the decoy check when it looks at the open. */
static __always_inline int open_allowed(void* ctx, struct file* file) {
  if (decoy_check_wanted(file)) bpf_tail_call(ctx, &open_decoy_check, OPEN_DECOY_CHECK);
  return VEXA_ALLOW;
}

SEC("lsm/file_open")
int BPF_PROG(script_step_read, struct file* file) {
  VEXA_IN_FLIGHT((take_script_identity(file, true), 0));
  return open_allowed(ctx, file);
}

SEC("lsm/file_open")
int BPF_PROG(script_step_allowed, struct file* file) {
  VEXA_IN_FLIGHT((take_script_identity(file, false), 0));
  return open_allowed(ctx, file);
}

SEC("lsm/file_open")
int BPF_PROG(script_step_refused, struct file* file) {
  VEXA_IN_FLIGHT((take_script_identity(file, false), 0));
  return VEXA_EACCES;
}

struct {
  __uint(type, BPF_MAP_TYPE_PROG_ARRAY);
  __uint(max_entries, SCRIPT_STEPS);
  __uint(key_size, sizeof(__u32));
  __array(values, int(void*));
} script_steps SEC(".maps") = {
    .values =
        {
            [SCRIPT_STEP_READ] = (void*)&script_step_read,
            [SCRIPT_STEP_ALLOWED] = (void*)&script_step_allowed,
            [SCRIPT_STEP_REFUSED] = (void*)&script_step_refused,
        },
};

/*
 * Ends file_open with its result `ret`: through the script identity step
 * when the task may have a script remembered, and an allowed open through
 * the decoy check. A script step that cannot be made leaves the result as
 * it is.
 */
static __always_inline int open_result(void* ctx, struct file* file, int ret, bool read) {
  /* The total first: while it is 0 the open costs no helper call for its tgid. */
  if (scripts_may_be_remembered() && script_bucket_counts(vexa_current_tgid())) {
    __u32 slot = ret == VEXA_ALLOW ? (read ? SCRIPT_STEP_READ : SCRIPT_STEP_ALLOWED) : SCRIPT_STEP_REFUSED;
    if (ret == VEXA_ALLOW || ret == VEXA_EACCES) bpf_tail_call(ctx, &script_steps, slot);
  }
  return ret == VEXA_ALLOW ? open_allowed(ctx, file) : ret;
}

/*
 * Opens are decided by one program on the open hook: file_open decides the
 * opens that only read and hands those that write or truncate to
 * file_open_write by a tail call. Each decides with its operation known,
 * which keeps each program well inside what the verifier accepts, and an
 * open costs the hook's entry and exit of one program only.
 * file_open_write is loaded but not attached: it is in open_writes from
 * the object's load on, before file_open is attached.
 */
/* An open that lost its scratch is decided again like the other decisions (see DECIDED_OR_AGAIN). */
#define OPEN_AGAIN_READ 0
#define OPEN_AGAIN_WRITE 1
int file_open(unsigned long long* ctx);
int file_open_write(unsigned long long* ctx);
AGAIN_ARRAY(open_again, 2) = {.values = {[OPEN_AGAIN_READ] = (void*)&file_open,
                                         [OPEN_AGAIN_WRITE] = (void*)&file_open_write}};

SEC("lsm/file_open")
int BPF_PROG(file_open_write, struct file* file) {
  bool truncates = open_truncates(file);
  int ret = DECIDED_OR_AGAIN(ctx, open_again, OPEN_AGAIN_WRITE, decide_open(file, FILE_OP_WRITE));
  if (ret == VEXA_ALLOW && truncates) note_truncating_open(file->f_path.dentry);
  return open_result(ctx, file, ret, false);
}

struct {
  __uint(type, BPF_MAP_TYPE_PROG_ARRAY);
  __uint(max_entries, 1);
  __uint(key_size, sizeof(__u32));
  __array(values, int(void*));
} open_writes SEC(".maps") = {
    .values = {[0] = (void*)&file_open_write},
};

SEC("lsm/file_open")
int BPF_PROG(file_open, struct file* file) {
  __u32 mode = file->f_mode;
  if ((mode & (FMODE_WRITE | FMODE_PWRITE)) || open_truncates(file)) {
    bpf_tail_call(ctx, &open_writes, 0);
    /* The write decision could not be made: refuse rather than let the write through. */
    return VEXA_EACCES;
  }
  /* Opens that neither read nor write give no identity either. */
  if (!(mode & (FMODE_READ | FMODE_PREAD))) return open_result(ctx, file, VEXA_ALLOW, false);
  int ret = DECIDED_OR_AGAIN(ctx, open_again, OPEN_AGAIN_READ, decide_open(file, FILE_OP_READ));
  /* A script becomes the shell's identity only through an open the rules allowed. */
  return open_result(ctx, file, ret, true);
}

/*
 * Counts the removals of names of inodes with more than one link (see
 * struct open_pair), on the inode hook, which every unlink reaches (also
 * those of the kernel's file servers). Attached before file_open.
 */
SEC("lsm/inode_unlink")
int BPF_PROG(file_names, struct inode* dir, struct dentry* dentry) {
  struct inode* inode = dentry->d_inode;
  if (inode && inode->i_nlink > 1) __sync_fetch_and_add(&names_gen, 1);
  return 0;
}

/* Counts the removals of directories (see names_gen), on the inode hook, which every rmdir reaches. */
SEC("lsm/inode_rmdir")
int BPF_PROG(file_names_rmdir, struct inode* dir, struct dentry* dentry) {
  __sync_fetch_and_add(&names_gen, 1);
  return 0;
}

/*
 * Deletion, creation and rename are decided on the path hooks: they carry
 * the directory's mount, so objects below nested mount points get their
 * full path from the root mount. They run for the same system calls as the
 * inode hooks (creation also through open with O_CREAT), just before them.
 */
SEC("lsm/path_unlink")
int BPF_PROG(file_unlink, const struct path* dir, struct dentry* dentry) {
  return PATH_HOOK_DECIDED(ctx, again_unlink, 0, dir->mnt, dentry, FILE_OP_DELETE);
}

SEC("lsm/path_rmdir")
int BPF_PROG(file_rmdir, const struct path* dir, struct dentry* dentry) {
  return PATH_HOOK_DECIDED(ctx, again_rmdir, AGAIN_RMDIR, dir->mnt, dentry, FILE_OP_DELETE);
}

SEC("lsm/path_mkdir")
int BPF_PROG(file_mkdir, const struct path* dir, struct dentry* dentry, umode_t mode) {
  return PATH_HOOK_DECIDED(ctx, again_mkdir, 0, dir->mnt, dentry, FILE_OP_CREATE);
}

/*
 * Every new name is a creation: regular files (also through open with
 * O_CREAT), fifos, devices and the sockets that bind() puts into a
 * directory.
 */
SEC("lsm/path_mknod")
int BPF_PROG(file_create, const struct path* dir, struct dentry* dentry, umode_t mode, unsigned int dev) {
  return PATH_HOOK_DECIDED(ctx, again_mknod, 0, dir->mnt, dentry, FILE_OP_CREATE);
}

SEC("lsm/path_symlink")
int BPF_PROG(file_symlink, const struct path* dir, struct dentry* dentry, const char* old_name) {
  return PATH_HOOK_DECIDED(ctx, again_symlink, 0, dir->mnt, dentry, FILE_OP_CREATE);
}

/*
 * A hard link is a new name for an existing object, and accesses through
 * that name are decided by the rules of the new path. So the link needs
 * the right to create at the new name (file_link_new) and the rights to
 * write and to read the object itself (file_link_old, one decision that
 * needs both and is reported as a write); the first refusal ends the hook.
 * Both names are on the same mount (link() across mounts fails before the
 * hook), so the new directory's mount is the object's.
 */
SEC("lsm/path_link")
int BPF_PROG(file_link_old, struct dentry* old_dentry, const struct path* new_dir, struct dentry* new_dentry) {
  return PATH_HOOK_DECIDED(ctx, again_link, AGAIN_LINK_OLD, new_dir->mnt, old_dentry, FILE_OP_LINK_OBJECT);
}

SEC("lsm/path_link")
int BPF_PROG(file_link_new, struct dentry* old_dentry, const struct path* new_dir, struct dentry* new_dentry) {
  return PATH_HOOK_DECIDED(ctx, again_link, AGAIN_LINK_NEW, new_dir->mnt, new_dentry, FILE_OP_CREATE);
}

/*
 * Truncation is a write. truncate() reaches path_truncate on every kernel;
 * ftruncate() and open(O_TRUNC) reach it too before 6.2, and file_truncate
 * from 6.2 on (the loader attaches file_truncate only where the kernel has
 * that hook). ftruncate() needs a descriptor opened for writing, so a
 * descriptor opened before the rule is the one case this adds to the
 * decision of the open.
 */
SEC("lsm/path_truncate")
int BPF_PROG(file_trunc_path, const struct path* path) {
  if (take_open_trunc_note(path->dentry)) return VEXA_ALLOW;
  return PATH_HOOK_DECIDED(ctx, again_trunc_path, 0, path->mnt, path->dentry, FILE_OP_WRITE);
}

SEC("lsm/file_truncate")
int BPF_PROG(file_truncate, struct file* file) {
  if (take_open_trunc_note(file->f_path.dentry)) return VEXA_ALLOW;
  return PATH_HOOK_DECIDED(ctx, again_truncate, 0, file->f_path.mnt, file->f_path.dentry, FILE_OP_WRITE);
}

SEC("lsm/path_rename")
int BPF_PROG(file_rename_old, const struct path* old_dir, struct dentry* old_dentry, const struct path* new_dir,
             struct dentry* new_dentry) {
  return PATH_HOOK_DECIDED(ctx, again_rename, AGAIN_RENAME_OLD, old_dir->mnt, old_dentry, FILE_OP_MV);
}

SEC("lsm/path_rename")
int BPF_PROG(file_rename_new, const struct path* old_dir, struct dentry* old_dentry, const struct path* new_dir,
             struct dentry* new_dentry) {
  return PATH_HOOK_DECIDED(ctx, again_rename, AGAIN_RENAME_NEW, new_dir->mnt, new_dentry, FILE_OP_MV);
}

/* ---- mounts ------------------------------------------------------------------ */

/*
 * A bind mount gives its source a second path, and a move gives a mount's
 * objects new paths: both are decided as moving the source, against the
 * rules of the source and of its directories. The old mount call names the
 * source by text, which is made absolute against the caller's working
 * directory (or root) and cleaned the way the kernel resolves it ("//",
 * "." and ".." components, a trailing "/"); what the text cannot show (a
 * symbolic link on the way, a descriptor's magic link) is left to the
 * decisions through the new mount (see vexa_mount_misnames).
 */
#define MS_REMOUNT 32
#define MS_BIND 4096
#define MS_MOVE 8192
#define MS_PROPAGATION ((1 << 17) | (1 << 18) | (1 << 19) | (1 << 20)) /* unbindable, private, slave, shared */

/* The mount source slot: the text as given behind its directory, the clean path, its components. */
#define MSRC_RAW 0
#define MSRC_RAW_SIZE 8192
#define MSRC_READ 4096 /* the kernel takes sources of up to 4095 characters */
#define MSRC_OUT 8192
#define MSRC_OUT_SIZE 8192
#define MSRC_STACK 16384 /* __u16 offsets of each component's "/" in the clean path */
#define MSRC_DEPTH 4096
#define MSRC_STATE (MSRC_STACK + MSRC_DEPTH * 2)

/*
 * The cleaner's state lives in the slot, not on the stack: the verifier
 * then takes its counts for unknown numbers, and the loop's states converge
 * at once instead of once per character.
 */
struct source_clean {
  __u32 o;    /* length of the clean path */
  __u32 d;    /* its components */
  __u32 clen; /* characters of the component being copied */
  __u32 done; /* the end of the text was reached */
};
_Static_assert(MSRC_STATE + sizeof(struct source_clean) <= MAX_PERCPU_BUFSIZE, "mount source slot");

struct source_slot {
  char* b;
};

/* Masks an index in its register right before use, so that the verifier sees the bound. */
static __always_inline __u64 msrc_index(__u64 v) {
  asm volatile("%0 &= 8191" : "+r"(v));
  return v;
}
_Static_assert(MSRC_RAW_SIZE == 8192 && MSRC_OUT_SIZE == 8192, "msrc_index masks");

static __always_inline __u64 msrc_depth(__u64 v) {
  asm volatile("%0 &= 4095" : "+r"(v));
  return v;
}
_Static_assert(MSRC_DEPTH == 4096, "msrc_depth masks");

static long source_clean_step(__u32 index, void* data) {
  char* b = ((struct source_slot*)data)->b;
  struct source_clean* st = (struct source_clean*)(b + MSRC_STATE);
  char* out = b + MSRC_OUT;
  __u16* stack = (__u16*)(b + MSRC_STACK);
  char ch = b[MSRC_RAW + msrc_index(index)];
  if (ch != SPLIT_CHAR && ch != END_CHAR) {
    if (st->clen == 0) {
      if (st->d >= MSRC_DEPTH) return 1;
      stack[msrc_depth(st->d)] = (__u16)st->o;
      st->d++;
      out[msrc_index(st->o)] = SPLIT_CHAR;
      st->o++;
    }
    if (st->o >= MSRC_OUT_SIZE) return 1;
    out[msrc_index(st->o)] = ch;
    st->o++;
    st->clen++;
    return 0;
  }
  if ((st->clen == 1 || st->clen == 2) && st->d > 0) {
    __u32 top = stack[msrc_depth(st->d - 1)];
    char c1 = out[msrc_index(top + 1)];
    char c2 = out[msrc_index(top + 2)];
    if (c1 == '.' && (st->clen == 1 || c2 == '.')) {
      /* "." goes; ".." takes the component before it along (none above the root) */
      st->d--;
      if (st->clen == 2 && st->d > 0) st->d--;
      st->o = stack[msrc_depth(st->d)];
    }
  }
  st->clen = 0;
  if (ch == END_CHAR) {
    st->done = 1;
    return 1;
  }
  return 0;
}

struct source_fit {
  const __u16* stack;
  __u32 d;
  __u32 best; /* the most components whose path fits a key */
};

static long source_fit_step(__u32 index, void* data) {
  struct source_fit* f = data;
  if (index >= f->d || f->stack[msrc_depth(index)] >= MAX_STRING_SIZE) return 1;
  f->best = index;
  return 0;
}

/* The unknown object: an empty path with the fault mark. */
static __always_inline void fctx_unknown_object(struct fctx* c) {
  no_path(c->obj->path, c->omarks);
  c->omarks->fault = 1;
}

/*
 * Cleans the text at MSRC_RAW of the slot and puts it into the object slot
 * with its marks, as get_object_path gives a path: zero-filled, without
 * the leading "/" for the root, and a path too long for a key as its
 * deepest directory that fits.
 */
static __always_inline void fctx_source_object(struct fctx* c, char* b) {
  struct source_clean* st = (struct source_clean*)(b + MSRC_STATE);
  st->o = 0;
  st->d = 0;
  st->clen = 0;
  st->done = 0;
  struct source_slot slot = {.b = b};
  bpf_loop(MSRC_RAW_SIZE, source_clean_step, &slot, 0);
  if (!st->done) return fctx_unknown_object(c);
  const __u16* stack = (const __u16*)(b + MSRC_STACK);
  __u32 len = st->o, d = st->d;
  if (len >= MAX_STRING_SIZE) {
    struct source_fit f = {.stack = stack, .d = d, .best = 0};
    bpf_loop(MSRC_DEPTH, source_fit_step, &f, 0);
    d = f.best;
    len = stack[msrc_depth(d)];
  }
  len &= MAX_STRING_SIZE - 1;
  vexa_put_key((__u64*)c->obj->path, (const __u64*)(b + MSRC_OUT), len);
  struct path_marks* m = c->omarks;
  __u32 count = d > 1 ? d - 1 : 0;
  if (count > PATH_MARKS_MAX) count = PATH_MARKS_MAX;
#pragma unroll
  for (__u32 j = 0; j < PATH_MARKS_MAX; j++) {
    if (j < count) m->pos[j] = stack[msrc_depth(d - 1 - j)];
  }
  m->count = count;
  m->start = 0;
  m->len = len;
  m->fault = 0;
}

/* The object of an old-API mount source `dev_name` (kernel text). */
static __always_inline void fctx_mount_source_text(struct fctx* c, const char* dev_name) {
  char* b = vexa_slot(&bufs, BUFS_MOUNT_SOURCE);
  char first = 0;
  struct fs_struct* fs = bpf_get_current_task_btf()->fs;
  if (!b || !fs || bpf_probe_read_kernel(&first, 1, dev_name) != 0) return fctx_unknown_object(c);
  /* an absolute source is resolved from the caller's root, a relative one from its working directory */
  bool absolute = first == SPLIT_CHAR;
  struct vfsmount* mnt = absolute ? fs->root.mnt : fs->pwd.mnt;
  struct dentry* dentry = absolute ? fs->root.dentry : fs->pwd.dentry;
  get_object_path(mnt, dentry, c->obj->path, c->omarks);
  if (c->omarks->fault) return;
  vexa_copy256(b + MSRC_RAW, c->obj->path);
  __u32 at = c->omarks->len & (MAX_STRING_SIZE - 1);
  if (!absolute) b[MSRC_RAW + vexa_mask255(at++)] = SPLIT_CHAR;
  long n = bpf_probe_read_kernel_str(b + MSRC_RAW + (at & (2 * MAX_STRING_SIZE - 1)), MSRC_READ, dev_name);
  if (n <= 0 || n >= MSRC_READ) return fctx_unknown_object(c);
  fctx_source_object(c, b);
}

/*
 * The real name of a mount source that misnames (a clone, or a bind made
 * in a user namespace): its path through a mount of the same file system,
 * in the caller's namespace, that names its objects.
 */
struct source_name_walk {
  struct mount_probe p;
  struct super_block* sb;
  struct dentry* dentry;
  struct mount* next;
  char* raw;
  bool found;
};

static long source_name_step(__u32 index, void* data) {
  struct source_name_walk* w = data;
  struct mount* m = w->next;
  if (!m) return 1;
  w->next = vexa_sb_next_mount(w->sb, m);
  w->p.ns = (__u64)BPF_CORE_READ(m, mnt_ns);
  if (w->p.ns != w->p.own_ns) return 0;
  w->p.mnt = (__u64)m;
  w->p.mnt_root = (__u64)BPF_CORE_READ(m, mnt.mnt_root);
  if (vexa_mount_misnames(&w->p)) return 0;
  bool crossed = false;
  struct vfsmount* vfsmnt = (struct vfsmount*)((char*)m + bpf_core_field_offset(struct mount, mnt));
  long off = compose_mount_path(vfsmnt, w->dentry, NULL, &crossed);
  if (!crossed) return 0;
  const char* text = vexa_path_text(off);
  if (text)
    bpf_probe_read_kernel_str(w->raw, MAX_STRING_SIZE, text);
  else
    bpf_probe_read_kernel_str(w->raw, MAX_STRING_SIZE, "/");
  w->found = true;
  return 1;
}

#define SOURCE_MOUNTS_MAX 16

/* The object of a mount source given as (mount, dentry): move_mount's. */
static __always_inline void fctx_mount_source_path(struct fctx* c, struct vfsmount* vfsmnt, struct dentry* dentry) {
  struct mount* m = (struct mount*)((char*)vfsmnt - bpf_core_field_offset(struct mount, mnt));
  struct mount* ns_root = vexa_current_ns_root();
  struct source_name_walk w = {
      .p = {.mnt = (__u64)m,
            .mnt_root = (__u64)vfsmnt->mnt_root,
            .ns = (__u64)BPF_CORE_READ(m, mnt_ns),
            .own_ns = (__u64)BPF_CORE_READ(ns_root, mnt_ns),
            .for_user = 0},
  };
  if (!vexa_mount_misnames(&w.p)) return fctx_object(c, vfsmnt, dentry);
  char* b = vexa_slot(&bufs, BUFS_MOUNT_SOURCE);
  if (!b) return fctx_unknown_object(c);
  w.sb = vfsmnt->mnt_sb;
  w.dentry = dentry;
  w.next = vexa_sb_first_mount(w.sb);
  w.raw = b + MSRC_RAW;
  w.found = false;
  bpf_loop(SOURCE_MOUNTS_MAX, source_name_step, &w, 0);
  if (w.found) return fctx_source_object(c, b);
  /* no other name: root decides by the name it sees, anybody else by none */
  if (vexa_current_is_root()) return (void)get_object_path(vfsmnt, dentry, c->obj->path, c->omarks);
  fctx_unknown_object(c);
}

/*
 * A mount source is decided as moving it; a directory that holds protected
 * objects further down moves them all, so once its own rules allow, its
 * merged rules in hips_tree decide too (as for a rename of it). Building
 * the source and the two decisions are subprograms, each with the stack
 * of its own: inlined into one program they made it longer than a jump
 * reaches. They share the decision's scratch, claimed once.
 */
static __attribute__((noinline)) int mount_source_text(const char* dev_name) {
  struct fctx c;
  if (!fctx_init(&c, bpf_get_current_task_btf())) return -1;
  fctx_mount_source_text(&c, dev_name);
  return 0;
}

static __attribute__((noinline)) int mount_source_path(struct vfsmount* mnt, struct dentry* dentry) {
  struct fctx c;
  if (!fctx_init(&c, bpf_get_current_task_btf())) return -1;
  fctx_mount_source_path(&c, mnt, dentry);
  return 0;
}

/* 1: refused; 0: allowed; 2: allowed, and the source's path is unknown or nothing is below it. */
static __attribute__((noinline)) int mount_source_rules(void) {
  struct fctx c;
  if (!fctx_resume(&c, bpf_get_current_task_btf())) return 1;
  if (enforce_object(&c, FILE_OP_MV) != VEXA_ALLOW) return 1;
  if (c.omarks->fault || !bpf_map_lookup_elem(&hips_tree, c.obj)) return 2;
  return 0;
}

static __attribute__((noinline)) int mount_source_tree(void) {
  struct fctx c;
  if (!fctx_resume(&c, bpf_get_current_task_btf())) return 1;
  void* rules = bpf_map_lookup_elem(&hips_tree, c.obj);
  if (!rules) return scratch_kept(&c) ? 0 : 1;
  int v = verdict_rules(&c, rules, c.obj, true, true, FILE_OP_MV);
  return enforce_verdict(&c, FILE_OP_MV, v == VERDICT_FALL_THROUGH ? VERDICT_ALLOW : v) != VEXA_ALLOW;
}

/* The subprograms' results reach the hook as numbers the verifier cannot bound: only refusals are told apart. */
static __always_inline int enforce_mount_source(void) {
  int rules = mount_source_rules();
  if (rules == 1) return VEXA_EACCES;
  if (rules == 2) return VEXA_ALLOW;
  return mount_source_tree() ? VEXA_EACCES : VEXA_ALLOW;
}

SEC("lsm/sb_mount")
int BPF_PROG(file_mount, const char* dev_name, const struct path* path, const char* type, unsigned long flags,
             void* data) {
  /* the kernel binds with MS_BIND (MS_REMOUNT: flags only) and moves with MS_MOVE alone */
  if (!(flags & (MS_BIND | MS_MOVE)) || (flags & MS_REMOUNT)) return VEXA_ALLOW;
  if (!(flags & MS_BIND) && (flags & MS_PROPAGATION)) return VEXA_ALLOW;
  if (!dev_name) return VEXA_ALLOW;
  return DECIDED_OR_AGAIN(ctx, again_mount, 0,
                          VEXA_IN_FLIGHT_RAW(mount_source_text(dev_name) != 0 ? VEXA_ALLOW : enforce_mount_source()));
}

/* The new mount API: attaching a clone (open_tree), a new file system (fsmount) or a mount elsewhere. */
SEC("lsm/move_mount")
int BPF_PROG(file_move_mount, const struct path* from_path, const struct path* to_path) {
  return DECIDED_OR_AGAIN(
      ctx, again_move_mount, 0,
      VEXA_IN_FLIGHT_RAW(mount_source_path(from_path->mnt, from_path->dentry) != 0 ? VEXA_ALLOW
                                                                                   : enforce_mount_source()));
}

/*
 * The directories a rename moves: the old name's, and with RENAME_EXCHANGE
 * (or over an empty directory, which it removes) the new name's.
 */
SEC("lsm/path_rename")
int BPF_PROG(file_tree_rename, const struct path* old_dir, struct dentry* old_dentry, const struct path* new_dir,
             struct dentry* new_dentry) {
  return DECIDED_OR_AGAIN(ctx, again_rename, AGAIN_TREE_RENAME,
                          VEXA_IN_FLIGHT_RAW(match_and_enforce_tree(old_dir->mnt, old_dentry)));
}

SEC("lsm/path_rename")
int BPF_PROG(file_tree_rename_new, const struct path* old_dir, struct dentry* old_dentry, const struct path* new_dir,
             struct dentry* new_dentry) {
  return DECIDED_OR_AGAIN(ctx, again_rename, AGAIN_TREE_RENAME_NEW,
                          VEXA_IN_FLIGHT_RAW(match_and_enforce_tree(new_dir->mnt, new_dentry)));
}

SEC("lsm/path_rmdir")
int BPF_PROG(file_tree_rmdir, const struct path* dir, struct dentry* dentry) {
  return DECIDED_OR_AGAIN(ctx, again_rmdir, AGAIN_TREE_RMDIR,
                          VEXA_IN_FLIGHT_RAW(match_and_enforce_tree(dir->mnt, dentry)));
}

/*
 * Program execution: the subject is the executable of the `parent` task of
 * the process that calls exec; the trust walk starts at the process itself,
 * which still has the identity of the program that calls exec (the entry
 * changes only once the new program runs).
 */
static __always_inline int decide_exec(struct linux_binprm* bprm, int ret) {
  struct task_struct* task = bpf_get_current_task_btf();
  struct fctx c;
  if (!fctx_init(&c, task->parent)) return VEXA_ALLOW;
  c.exec = true;
  c.ret = ret;
  struct file* file = bprm->file;
  if (object_without_rules(file->f_path.mnt, file->f_path.dentry))
    return enforce_verdict(&c, FILE_OP_EXEC, VERDICT_RET);
  return enforce_path(&c, file->f_path.mnt, file->f_path.dentry, FILE_OP_EXEC);
}

SEC("lsm/bprm_check_security")
int BPF_PROG(proc_exec, struct linux_binprm* bprm, int ret) {
  return DECIDED_OR_AGAIN(ctx, again_exec, 0, VEXA_IN_FLIGHT_RAW(decide_exec(bprm, ret)));
}

/* ---- attributes of the install tree -------------------------------------------- */

#define SETATTR_MOUNTS_MAX 16

struct install_tree_walk {
  struct super_block* sb;
  struct dentry* dentry;
  struct mount* mnt;
  struct mnt_namespace* ns;
  bufs_k* obj;
  bool inside;
};

static long install_tree_step(__u32 index, void* data) {
  struct install_tree_walk* w = data;
  struct mount* m = w->mnt;
  if (!m) return 1;
  w->mnt = vexa_sb_next_mount(w->sb, m);
  if (BPF_CORE_READ(m, mnt_ns) != w->ns) return 0;

  bool crossed = false;
  struct vfsmount* vfsmnt = (struct vfsmount*)((char*)m + bpf_core_field_offset(struct mount, mnt));
  long off = compose_mount_path(vfsmnt, w->dentry, NULL, &crossed);
  const char* text = vexa_path_text(off);
  if (!crossed || !text) return 0;
  vexa_zero256(w->obj->path);
  bpf_probe_read_kernel_str(w->obj->path, MAX_STRING_SIZE, text);
  if (VEXA_TEXT_EQ(w->obj->path, VEXA_INSTALL_DIR) || VEXA_TEXT_HAS_PREFIX(w->obj->path, VEXA_INSTALL_DIR_SLASH)) {
    w->inside = true;
    return 1;
  }
  return 0;
}

/*
 * Attribute changes below the install tree are refused to every program
 * but the agent's main program. The hook carries only the dentry, so the
 * object's path is taken through each mount of its file system in the
 * caller's mount namespace: the change is inside the tree when one of
 * those mounts shows the dentry at /opt/Vexa or below.
 */
static __always_inline int match_and_enforce_attr_hooks(struct dentry* dentry) {
  __u64 tag;
  struct fctx_scratch* sc = scratch_claim(&tag);
  bufs_k* obj = vexa_slot(&bufk, BUFK_TRUST);
  bufs_k* subj = vexa_slot(&bufk, BUFK_SUBJECT);
  if (!sc || !obj || !subj || !dentry) return VEXA_ALLOW;

  struct task_struct* task = bpf_get_current_task_btf();
  struct super_block* sb = BPF_CORE_READ(dentry, d_sb);
  struct install_tree_walk w = {
      .sb = sb,
      .dentry = dentry,
      .mnt = vexa_sb_first_mount(sb),
      .ns = BPF_CORE_READ(task, nsproxy, mnt_ns),
      .obj = obj,
      .inside = false,
  };
  bpf_loop(SETATTR_MOUNTS_MAX, install_tree_step, &w, 0);
  if (!w.inside) return vexa_scratch_kept(&sc->owner, tag) ? VEXA_ALLOW : scratch_lost();

  if (!vexa_task_exe_typed(task)) return VEXA_ALLOW;
  get_subject_path(task, subj->path, NULL);
  /* the main program as root, and only while its identity is its own */
  if (VEXA_MATCH_PATH(VEXA_MAIN_PROGRAM, subj->path) == MATCH_OK && vexa_current_is_root() &&
      !(entry_flags((__s32)vexa_current_tgid()) & PROC_FLAG_TAINTED))
    return vexa_scratch_kept(&sc->owner, tag) ? VEXA_ALLOW : scratch_lost();
  return VEXA_EACCES;
}

/* Kernels before 6.3: inode_setattr(dentry, attr). */
SEC("lsm/inode_setattr")
int BPF_PROG(file_setattr, struct dentry* dentry, struct iattr* attr) {
  return DECIDED_OR_AGAIN(ctx, again_setattr, 0, VEXA_IN_FLIGHT_RAW(match_and_enforce_attr_hooks(dentry)));
}

/* 6.3 and later: inode_setattr(idmap, dentry, attr). */
SEC("lsm/inode_setattr")
int BPF_PROG(file_setattr_idmap, struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr) {
  return DECIDED_OR_AGAIN(ctx, again_setattr, 0, VEXA_IN_FLIGHT_RAW(match_and_enforce_attr_hooks(dentry)));
}

/* ---- signals to protected processes -------------------------------------------- */

struct kill_walk {
  bufs_k* obj;
  bufs_k* key;
  const char* subject;
  struct path_marks* marks;
  bool probe_only; /* only tell whether any candidate has rules */
  bool hit;
  __u8 defensemask;
};

/* Candidate 0 is the target's executable, candidate k its k-th directory from the deepest. */
static long kill_step(__u32 index, void* data) {
  struct kill_walk* w = data;
  void* inner;
  if (index == 0) {
    if (!hips_may_hold(w->obj->path, w->marks->len)) return 0;
    inner = bpf_map_lookup_elem(&vexa_hips, w->obj);
  } else {
    __u32 k = index - 1;
    if (k >= w->marks->count) return 1;
    __u32 len = w->marks->pos[k & (PATH_MARKS_MAX - 1)] - w->marks->start;
    if (len == 0 || len >= MAX_STRING_SIZE) return 0;
    if (!hips_may_hold(w->obj->path, len)) return 0;
    make_prefix_key(w->key, w->obj->path, len);
    inner = bpf_map_lookup_elem(&vexa_hips, w->key);
  }
  if (!inner) return 0;
  if (w->probe_only) {
    w->hit = true;
    return 1;
  }
  data_t global;
  if (!read_rule(inner, &rule_key_global, &global)) {
    if (index != 0) vexa_trace(VEXA_TRACE_EVENTS, "[NOT FOUND global] obj:%s, subject:%s\n", w->obj->path, w->subject);
    return 0;
  }
  if (global.filemask & RULE_KILL) {
    w->hit = true;
    w->defensemask = global.defensemask;
    return 1;
  }
  return 0;
}

static __always_inline int match_and_enforce_process_hooks(struct task_struct* target, __u32 mode) {
  /* Continue and stop are never checked. */
  if (!(mode & PROCESS_CAN_TERMINATE)) return VEXA_ALLOW;

  __u64 tag;
  struct fctx_scratch* sc = scratch_claim(&tag);
  if (!sc) return VEXA_ALLOW;
  bufs_k* key = &sc->dir;
  bufs_k* obj = &sc->obj;
  bufs_k* subj = &sc->tkey;
  struct path_marks* marks = &sc->omarks;

  struct file* target_exe = vexa_task_exe_typed(target);
  if (!target_exe) return VEXA_ALLOW;
  get_object_path(target_exe->f_path.mnt, target_exe->f_path.dentry, obj->path, marks);

  struct kill_walk w = {
      .obj = obj,
      .key = key,
      .subject = subj->path,
      .marks = marks,
      .probe_only = true,
      .hit = false};
  bpf_loop(PATH_MARKS_MAX + 1, kill_step, &w, 0);
  if (!w.hit) return vexa_scratch_kept(&sc->owner, tag) ? VEXA_ALLOW : scratch_lost();

  /*
   * The host's init (global id 1: the service manager, which stops the
   * agent) may signal; the init of a container has another global id.
   */
  if (vexa_current_tgid() == 1) return VEXA_ALLOW;
  if (check_process_lineage(LINEAGE_SIGNAL_ANCESTOR)) return VEXA_ALLOW;
  struct task_struct* task = bpf_get_current_task_btf();
  if (!vexa_task_exe_typed(task)) return VEXA_ALLOW;
  get_subject_path(task, subj->path, NULL);

  w.probe_only = false;
  w.hit = false;
  w.defensemask = 0;
  bpf_loop(PATH_MARKS_MAX + 1, kill_step, &w, 0);
  if (!vexa_scratch_kept(&sc->owner, tag)) return scratch_lost();
  if (!w.hit) return VEXA_ALLOW;
  if (w.defensemask & DENY_BLOCK) {
    vexa_send_event(&rb_file, MODULE_FILE_PROTECT, FILE_OP_KILL, subj->path, obj->path, VEXA_DECISION_BLOCK);
    return VEXA_EACCES;
  }
  vexa_send_event(&rb_file, MODULE_FILE_PROTECT, FILE_OP_KILL, subj->path, obj->path, VEXA_DECISION_MONITOR);
  return VEXA_ALLOW;
}

SEC("lsm/task_kill")
int BPF_PROG(kill_process, struct task_struct* p, struct kernel_siginfo* info, int sig, const struct cred* cred) {
  __u32 mode = (sig == SIGCONT || sig == SIGSTOP) ? PROCESS_SIGNAL_NO_TERMINATE : PROCESS_CAN_TERMINATE;
  return DECIDED_OR_AGAIN(ctx, again_kill, 0, VEXA_IN_FLIGHT_RAW(match_and_enforce_process_hooks(p, mode)));
}

/* ---- process tracking ------------------------------------------------------- */

/*
 * A new process starts with the identity of the program that created it
 * (its full path across mounts) and the creator's taint.
 */
SEC("kretprobe/copy_process")
int BPF_KRETPROBE(handle_copy_process, struct task_struct* child) {
  /* a failed copy_process returns an error pointer: no new process */
  if (!child || (unsigned long)child >= (unsigned long)-4095L) return 0;
  __s32 pid = BPF_CORE_READ(child, pid);
  __s32 tgid = BPF_CORE_READ(child, tgid);
  if (pid != tgid) return 0;

  struct task_struct* task = bpf_get_current_task_btf();
  if (!vexa_task_exe_typed(task)) return 0;
  __s32 ppid = task->tgid;
  proc_value* e = probe_slot(child, task, entry_flags(ppid) & (PROC_FLAG_TAINTED | PROC_FLAG_OTHER_NS));
  if (!e) return 0;
  if (!get_subject_path(task, e->pid_path, NULL)) return 0;
  bpf_map_update_elem(&proc_pool, &pid, e, BPF_ANY);
  vexa_trace(VEXA_TRACE_EVENTS, "======[search]update elem: pid:%d, path:%s, ppid:%d\n", pid, e->pid_path, ppid);
  return 0;
}

/* ---- shells and their script operand ---- */

#define SHELL_ARGS_MAX 10
#define SHELL_OPTION_CHARS 16

/*
 * The shells whose script operand becomes their identity: by the full path
 * of their executable, or by the name the program was started under when
 * that is one of the shells' paths (a link such as /bin/sh to a program
 * that is more than a shell). Both are paths only root can change.
 */
static __always_inline bool is_shell_path(const char* path) {
  return VEXA_TEXT_EQ(path, "/usr/bin/sh") || VEXA_TEXT_EQ(path, "/usr/bin/bash") ||
         VEXA_TEXT_EQ(path, "/usr/bin/dash") || VEXA_TEXT_EQ(path, "/bin/sh") || VEXA_TEXT_EQ(path, "/bin/bash") ||
         VEXA_TEXT_EQ(path, "/bin/dash");
}

static __always_inline bool is_shell(const char* exe, struct linux_binprm* bprm) {
  if (is_shell_path(exe)) return true;
  buf_t* name = vexa_slot(&bufs, BUFS_NAME);
  if (!name) return false;
  side_scratch_take();
  if (bpf_probe_read_kernel_str(name->buf, MAX_STRING_SIZE, bprm->filename) <= 0) return false;
  return is_shell_path(name->buf);
}

struct operand_scan {
  unsigned long at;  /* user address of the next argument */
  unsigned long end; /* end of the argument area */
  char* arg;         /* 256-byte scratch of the argument read */
  bool options_done; /* "--" or "-" was met */
  bool takes_value;  /* the previous option takes the next argument */
  bool none;         /* no script: a command text (-c) or standard input (-s) */
  bool found;        /* `arg` holds the script operand */
};

/*
 * The letters of one option word ("-ex", "+o"): -o and -O take a value;
 * true for -c and -s, which mean no script.
 */
static __always_inline bool scan_option_letters(struct operand_scan* st) {
#pragma unroll
  for (int i = 1; i < SHELL_OPTION_CHARS; i++) {
    char ch = st->arg[i];
    if (ch == END_CHAR) break;
    if (ch == 'c' || ch == 's') return true;
    if (ch == 'o' || ch == 'O') st->takes_value = true;
  }
  return false;
}

/* One argument after the shell's own name. 1 ends the scan. */
static long operand_step(__u32 index, void* data) {
  struct operand_scan* st = data;
  if (st->at >= st->end) return 1;
  long n = bpf_probe_read_user_str(st->arg, MAX_STRING_SIZE, (const void*)st->at);
  if (n <= 0) return 1;
  st->at += n;
  if (index == 0) return 0; /* the shell's name */
  if (st->takes_value) {
    st->takes_value = false;
    return 0;
  }
  char c0 = st->arg[0];
  if (!st->options_done && (c0 == '-' || c0 == '+')) {
    char c1 = st->arg[1];
    if (c1 == END_CHAR) {
      if (c0 == '-') st->options_done = true;
      return 0;
    }
    if (c0 == '-' && c1 == '-') {
      if (st->arg[2] == END_CHAR)
        st->options_done = true;
      else if (VEXA_TEXT_EQ(st->arg, "--rcfile") || VEXA_TEXT_EQ(st->arg, "--init-file"))
        st->takes_value = true;
      return 0;
    }
    if (scan_option_letters(st)) {
      st->none = true;
      return 1;
    }
    return 0;
  }
  st->found = true;
  return 1;
}

/*
 * Variables through which whoever starts a shell runs commands of their own
 * in it before or around its script: a file sourced first, function
 * definitions, options and the trace prompt (expanded, command
 * substitutions included). A shell started with one of them does not vouch
 * for its script.
 */
#define SHELL_ENV_CHUNKS 256

struct env_scan {
  unsigned long at;
  unsigned long end;
  char* var;
  bool done;    /* the whole area was read */
  bool foreign; /* one of the variables above is set */
};

static long env_step(__u32 index, void* data) {
  struct env_scan* st = data;
  if (st->at >= st->end) {
    st->done = true;
    return 1;
  }
  long n = bpf_probe_read_user_str(st->var, MAX_STRING_SIZE, (const void*)st->at);
  if (n <= 0) return 1;
  /*
   * A variable longer than the scratch is read in pieces; a piece is tested
   * like a variable, which can only take an identity away.
   */
  st->at += n < MAX_STRING_SIZE ? n : MAX_STRING_SIZE - 1;
  const char* v = st->var;
  if (VEXA_TEXT_HAS_PREFIX(v, "BASH_ENV=") || VEXA_TEXT_HAS_PREFIX(v, "ENV=") ||
      VEXA_TEXT_HAS_PREFIX(v, "BASH_FUNC_") || VEXA_TEXT_HAS_PREFIX(v, "SHELLOPTS=") ||
      VEXA_TEXT_HAS_PREFIX(v, "BASHOPTS=") || VEXA_TEXT_HAS_PREFIX(v, "PS4=")) {
    st->foreign = true;
    return 1;
  }
  return 0;
}

/* Whether the environment of `mm` was read whole and sets none of the variables above. */
static __always_inline bool shell_env_is_plain(struct mm_struct* mm, char* scratch) {
  struct env_scan st = {.at = mm->env_start, .end = mm->env_end, .var = scratch, .done = false, .foreign = false};
  bpf_loop(SHELL_ENV_CHUNKS, env_step, &st, 0);
  return st.done && !st.foreign;
}

/*
 * Remembers the script operand of a shell that has just been started: the
 * first argument that is neither an option nor an option's value, unless an
 * option says that the commands come from a text (-c) or standard input
 * (-s), or its environment lets its starter run commands in it. The
 * arguments are read from the new program's own argument area.
 */
static __always_inline void remember_shell_operand(struct task_struct* task, __u32 tgid) {
  script_file_t* script = vexa_slot(&script_files, SCRIPT_FILES_SLOT);
  struct mm_struct* mm = task->mm;
  if (!script || !mm) return;
  struct operand_scan st = {
      .at = mm->arg_start,
      .end = mm->arg_end,
      .arg = script->buf,
      .options_done = false,
      .takes_value = false,
      .none = false,
      .found = false,
  };
  vexa_zero256(script->buf);
  bpf_loop(SHELL_ARGS_MAX, operand_step, &st, 0);
  if (!st.found || st.none || script->buf[0] == END_CHAR) return;
  buf_t* env = vexa_slot(&bufs, BUFS_OPEN_PATH);
  if (!env) return;
  side_scratch_take();
  if (!shell_env_is_plain(mm, env->buf)) return;
  remember_script(tgid, script);
  vexa_trace(VEXA_TRACE_EVENTS, "[exec]script operand: pid:%d, script_f:%s\n", tgid, script->buf);
}

/* The inode number of the host's mount namespace (process 1's), set by the loader; 0: unknown. */
const volatile __u32 vexa_host_mnt_ns = 0;

/* Whether `task` sees the host's mounts. */
static __always_inline bool in_host_mount_ns(struct task_struct* task) {
  if (vexa_host_mnt_ns == 0) return true;
  struct nsproxy* own = task->nsproxy;
  if (!own) return false;
  struct mnt_namespace* ns = own->mnt_ns;
  if (!ns) return false;
  return BPF_CORE_READ(ns, ns.inum) == vexa_host_mnt_ns;
}

/*
 * A process that has executed a program takes that program as identity: its
 * full path across mounts. It runs after the new program replaced the old
 * one, so a refused or failed execution changes nothing, and in the thread
 * that now leads the thread group, whichever thread called exec. The taint
 * is dropped unless the process is traced, its program is a file root does
 * not vouch for or it was reached through a mount an unprivileged user made.
 * A path in another mount namespace than the host's is marked as such.
 * The old program's remembered script ends here; a shell remembers its own.
 */
SEC("tp_btf/sched_process_exec")
int BPF_PROG(handle_exec, struct task_struct* p, pid_t old_pid, struct linux_binprm* bprm) {
  __u32 tgid = (__u32)p->tgid;
  forget_script(tgid);
  struct mm_struct* mm = p->mm;
  if (!mm) return 0;
  struct file* exe = mm->exe_file;
  if (!exe) return 0;
  __u32 flags = 0;
  if (p->ptrace || !file_is_clean(exe) || reached_through_user_mount(exe)) flags = PROC_FLAG_TAINTED;
  if (!in_host_mount_ns(p)) flags |= PROC_FLAG_OTHER_NS;
  proc_value* e = probe_slot(p, p->real_parent, flags);
  if (!e) return 0;
  if (!get_subject_path(p, e->pid_path, NULL)) return 0;
  __s32 pid = (__s32)tgid;
  bpf_map_update_elem(&proc_pool, &pid, e, BPF_ANY);
  vexa_trace(VEXA_TRACE_EVENTS, "======[search]update elem: pid:%d, path:%s, flags:%d\n", pid, e->pid_path, flags);
  if (is_shell(e->pid_path, bprm)) remember_shell_operand(p, tgid);
  return 0;
}

/*
 * The entry and the remembered script end when the whole thread group has
 * ended: the tracepoint comes after the exiting thread left the group's
 * count of live threads, so the last thread sees none.
 */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(do_process_exit, struct task_struct* p) {
  struct signal_struct* sig = p->signal;
  if (!sig || sig->live.counter != 0) return 0;
  __s32 tgid = p->tgid;
  vexa_trace(VEXA_TRACE_EVENTS, "new proc exit== pid:%d, tid:%d", tgid, p->pid);
  forget_script((__u32)tgid);
  bpf_map_delete_elem(&proc_pool, &tgid);
  return 0;
}

/* The script identity step alone, for when file_open is not attached. Always allows. */
SEC("lsm/file_open")
int BPF_PROG(handle_open, struct file* file) {
  VEXA_IN_FLIGHT((take_script_identity(file, true), 0));
  return 0;
}

/* ---- borrowed identities ----------------------------------------------------- */

#define PROT_EXEC 0x4
#define PTRACE_MODE_ATTACH 0x02

/*
 * An executable mapping is a program start: it is decided as execution of
 * the mapped file by the mapping process (so that a program that exec rules
 * refuse cannot be run by the dynamic loader or mapped by hand). The
 * process's own program was decided when it was started. Code that root does
 * not vouch for taints the process.
 */
static __always_inline int decide_exec_mapping(struct file* file) {
  struct task_struct* task = bpf_get_current_task_btf();
  struct mm_struct* mm = task->mm;
  if (mm && mm->exe_file == file) return VEXA_ALLOW;
  int ret = VEXA_ALLOW;
  if (!object_without_rules(file->f_path.mnt, file->f_path.dentry)) {
    struct fctx c;
    if (fctx_init(&c, task)) {
      c.exec = true;
      c.ret = VEXA_ALLOW;
      ret = enforce_path(&c, file->f_path.mnt, file->f_path.dentry, FILE_OP_EXEC);
    }
  }
  if (ret == VEXA_ALLOW && !file_is_clean(file)) mark_tainted(task);
  return ret;
}

SEC("lsm/mmap_file")
int BPF_PROG(file_mmap, struct file* file, unsigned long reqprot, unsigned long prot, unsigned long flags) {
  if (!file || !(prot & PROT_EXEC)) return VEXA_ALLOW;
  return DECIDED_OR_AGAIN(ctx, again_mmap, 0, VEXA_IN_FLIGHT_RAW(decide_exec_mapping(file)));
}

SEC("lsm/file_mprotect")
int BPF_PROG(file_mprotect, struct vm_area_struct* vma, unsigned long reqprot, unsigned long prot) {
  if (!(prot & PROT_EXEC)) return VEXA_ALLOW;
  struct file* file = vma->vm_file;
  if (!file) return VEXA_ALLOW;
  return DECIDED_OR_AGAIN(ctx, again_mprotect, 0, VEXA_IN_FLIGHT_RAW(decide_exec_mapping(file)));
}

/* A process that another one may attach to (trace, write its memory) runs the tracer's will. */
SEC("lsm/ptrace_access_check")
int BPF_PROG(proc_ptrace, struct task_struct* child, unsigned int mode) {
  if (mode & PTRACE_MODE_ATTACH) VEXA_IN_FLIGHT((mark_tainted(child), 0));
  return VEXA_ALLOW;
}

SEC("lsm/ptrace_traceme")
int BPF_PROG(proc_traceme, struct task_struct* parent) {
  VEXA_IN_FLIGHT((mark_tainted(bpf_get_current_task_btf()), 0));
  return VEXA_ALLOW;
}

VEXA_LICENSE;
