// SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause)
/*
 * Decoy protection.
 *
 * Decoy files are recognised by their file name alone, in any directory.
 * Opening one for writing (or with O_TRUNC, whatever the access mode),
 * truncating it or renaming it (from or to its name) is refused
 * and reported; deleting one is refused and reported within sixty seconds
 * of the creation of a file named like a bait. When the decoy's entry says
 * so, the offending process is killed as well.
 *
 * Every check that needs only the file's name runs first, so operations on
 * files that are not decoys build no paths; and before any key is built,
 * the name's length and first characters are tested against a filter of
 * the decoy names, so most operations build no key either.
 */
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

/* Decoy names ("name") and white-listed programs ("wannacry_white"). */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, WC_DECOY_MAX_ENTRIES);
  __type(key, bufs_k_ransomware);
  __type(value, __u32);
} wc_decoy SEC(".maps");

/* Released programs and swap-file names. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, WHITE_APP_RANSOM_MAX_ENTRIES);
  __type(key, bufs_k_ransomware);
  __type(value, __u32);
} white_app_ransom SEC(".maps");

/* The two bait names (decoy names followed by "."). */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, RANSOM_BAIT_NAME_MAX_ENTRIES);
  __type(key, __u32);
  __type(value, bufs_k_ransomware);
} ransom_bait_name SEC(".maps");

/* Kernel monotonic time of the latest bait-named creation. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, RANSOM_FILE_CREATE_MAX_ENTRIES);
  __type(key, __u32);
  __type(value, __u64);
} ransom_file_create SEC(".maps");

/* Bits of the decoy names (see ransom_name_filter). */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, ransom_name_filter);
} wc_name_filter SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, RINGBUF_BYTES);
} rb_ransomware SEC(".maps");

#define VEXA_PATH_BUFS bufs_ransomware
#include "vexa_path.bpf.h"

#define FMODE_WRITE 0x2
#define FMODE_PREAD 0x8
#define FMODE_PWRITE 0x10
#define RANSOM_OPEN_MODES (FMODE_WRITE | FMODE_PREAD | FMODE_PWRITE)
/* Still set in f_flags while the open hook runs; the open empties the file after it. */
#define RANSOM_O_TRUNC 01000

#define SIGKILL 9

/* Writes a short constant into a 256-byte type field (zero-filled by the caller). */
#define SET_TYPE(field, lit)                                                                     \
  do {                                                                                           \
    _Pragma("unroll") for (int __i = 0; __i < (int)sizeof(lit); __i++)(field)[__i] = (lit)[__i]; \
  } while (0)

/* Clears a 512-byte key. */
static __always_inline void clear_key(bufs_k_ransomware* k) {
  vexa_zero256(k->path);
  vexa_zero256(k->type);
}

/*
 * The first eight characters of the typed `dentry`'s name as a
 * little-endian word, zero-extended for shorter names, and its length.
 * Short names are read directly from the dentry's inline array; a long
 * name is never shorter than eight bytes of memory.
 */
static __always_inline __u64 name_head(struct dentry* dentry, __u32* len) {
  __u64 head = 0;
  *len = dentry->d_name.len;
  const unsigned char* inl = vexa_inline_name_in_use(dentry);
  if (inl) {
    head = *(const __u64*)inl;
    /* Keeps the typed read an instruction of its own: the verifier refuses
     * one load that reads through the dentry on one path and the stack on
     * the other. */
    asm volatile("" : "+r"(head));
  } else {
    bpf_probe_read_kernel(&head, sizeof(head), dentry->d_name.name);
  }
  if (*len < 8) head = vexa_low_bytes(head, *len);
  return head;
}

static __always_inline bool filter_bit(const __u64* words, __u32 bit) {
  return (words[(bit / 64) & (RANSOM_NAME_FILTER_WORDS - 1)] >> (bit % 64)) & 1;
}

static __always_inline const ransom_name_filter* name_filter(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&wc_name_filter, &zero);
}

/* Whether `dentry`'s name may be a decoy name: its bit in wc_name_filter is set. */
static __always_inline bool may_be_decoy_name(struct dentry* dentry) {
  const ransom_name_filter* filter = name_filter();
  if (!filter) return true;
  __u32 len = 0;
  __u64 head = name_head(dentry, &len);
  return filter_bit(filter->bits, ransom_name_filter_bit(head, len));
}

/*
 * The key slots of bufk_wc are per-CPU: a decision tags them before it
 * writes into them (see vexa_scratch_tag), and acts on what it found there
 * only while it holds the tag. One that no longer holds it is made again
 * (see DECIDED_OR_AGAIN): the keys it looked up may have been another
 * decision's.
 */
VEXA_TAG_MAP(wc_scratch_tag);

static __always_inline __u64 wc_scratch_take(void) { return vexa_tag_take(&wc_scratch_tag); }

static __always_inline bool wc_scratch_kept(__u64 tag) { return vexa_tag_kept(&wc_scratch_tag, tag); }

/* An allow, or a refusal without a report, that rests on what the decision found in its key slots. */
static __always_inline int wc_allow(__u64 tag) { return wc_scratch_kept(tag) ? VEXA_ALLOW : VEXA_SCRATCH_LOST; }
static __always_inline int wc_refuse(__u64 tag) { return wc_scratch_kept(tag) ? VEXA_EACCES : VEXA_SCRATCH_LOST; }

static __always_inline int decide_ransom_path(struct vfsmount* mnt, struct dentry* dentry, __u32 event,
                                              bufs_k_ransomware* paths, bufs_k_ransomware* key) {
  __u64 tag = wc_scratch_take();
  /* Decoy test: the object's file name. */
  clear_key(key);
  bpf_probe_read_kernel_str(key->path, MAX_STRING_SIZE, BPF_CORE_READ(dentry, d_name.name));
  SET_TYPE(key->type, DIV_FILE_NAME);
  __u32* decoy = bpf_map_lookup_elem(&wc_decoy, key);
  if (!decoy) return wc_allow(tag);
  __u32 action = *decoy;

  get_object_path(mnt, dentry, paths->path, NULL);
  get_subject_path(bpf_get_current_task_btf(), paths->type, NULL);

  if (VEXA_MATCH_PATH(VEXA_MAIN_PROGRAM, paths->type) == MATCH_OK) return wc_allow(tag);

  if (event == _SYS_OPEN) {
    clear_key(key);
    vexa_copy256(key->path, paths->type);
    SET_TYPE(key->type, DIV_RELEASE_FILE_OPEN_APP);
    if (bpf_map_lookup_elem(&white_app_ransom, key)) return wc_allow(tag);
  }

  clear_key(key);
  vexa_copy256(key->path, paths->type);
  SET_TYPE(key->type, DIV_WHITE_LIST);
  if (bpf_map_lookup_elem(&wc_decoy, key)) return event == _SYS_UNLINK ? wc_allow(tag) : wc_refuse(tag);

  if (event == _SYS_UNLINK) {
    __u32 k = RANSOM_FILE_CREATE_KEY;
    __u64* created = bpf_map_lookup_elem(&ransom_file_create, &k);
    if (!created) return wc_allow(tag);
    __u64 elapsed = bpf_ktime_get_ns() - *created;
    if (elapsed > SIXTY_SECONDS) return wc_allow(tag);
    vexa_trace(VEXA_TRACE_EVENTS, "wannacry: del file : %lld", elapsed);
  }

  /* the paths reported and the kill must be this decision's own */
  if (!wc_scratch_kept(tag)) return VEXA_SCRATCH_LOST;
  vexa_send_event(&rb_ransomware, MODULE_RANSOMWARE, event, paths->type, paths->path,
                  action == ACTION_BLOCK ? VEXA_DECISION_KILL : VEXA_DECISION_BLOCK);
  if (action == ACTION_BLOCK) bpf_send_signal(SIGKILL);
  return VEXA_EACCES;
}

/*
 * match_and_enforce_path_ransom_hooks: (mount, dentry) is the object, the
 * current task's executable the subject. A lost scratch returns as is.
 */
static __always_inline int match_and_enforce_path_ransom_hooks(struct vfsmount* mnt, struct dentry* dentry,
                                                               __u32 event) {
  bufs_k_ransomware* paths = vexa_slot(&bufk_wc, BUFK_WC_PATHS);
  bufs_k_ransomware* key = vexa_slot(&bufk_wc, BUFK_WC_LOOKUP);
  if (!paths || !key || !dentry) return VEXA_ALLOW;
  if (!may_be_decoy_name(dentry)) return VEXA_ALLOW;
  return VEXA_IN_FLIGHT_RAW(decide_ransom_path(mnt, dentry, event, paths, key));
}

/*
 * The prog arrays of the decisions made again (see DECIDED_OR_AGAIN), one
 * per hook. User space fills again_ransom_truncate: ransom_file_truncate
 * is loaded only where the kernel has its hook.
 */
int ransom_unlink(unsigned long long* ctx);
int ransom_file_open(unsigned long long* ctx);
int ransom_path_truncate(unsigned long long* ctx);
int ransom_rename(unsigned long long* ctx);
AGAIN_ARRAY(again_ransom_unlink, 1) = {.values = {[0] = (void*)&ransom_unlink}};
AGAIN_ARRAY(again_ransom_open, 1) = {.values = {[0] = (void*)&ransom_file_open}};
AGAIN_ARRAY(again_ransom_path_truncate, 1) = {.values = {[0] = (void*)&ransom_path_truncate}};
AGAIN_ARRAY(again_ransom_rename, 1) = {.values = {[0] = (void*)&ransom_rename}};
AGAIN_ARRAY(again_ransom_truncate, 1);

/* The hooks carry the directory's mount: the object path starts at the root mount. */
SEC("lsm/path_unlink")
int BPF_PROG(ransom_unlink, const struct path* dir, struct dentry* dentry) {
  return DECIDED_OR_AGAIN(ctx, again_ransom_unlink, 0,
                          match_and_enforce_path_ransom_hooks(dir->mnt, dentry, _SYS_UNLINK));
}

SEC("lsm/file_open")
int BPF_PROG(ransom_file_open, struct file* file) {
  __u32 mode = file->f_mode;
  if (!(mode & RANSOM_OPEN_MODES) && !(file->f_flags & RANSOM_O_TRUNC)) return VEXA_ALLOW;
  return DECIDED_OR_AGAIN(ctx, again_ransom_open, 0,
                          match_and_enforce_path_ransom_hooks(file->f_path.mnt, file->f_path.dentry, _SYS_OPEN));
}

/*
 * Truncation empties a decoy as a write does, and is decided and reported
 * as one. truncate() reaches path_truncate on every kernel; ftruncate() does
 * on 6.1, and file_truncate on kernels that have it (6.2 on, where open with
 * O_TRUNC passes it too). A descriptor opened for writing before the decoy
 * was planted is refused here as well.
 */
SEC("lsm/path_truncate")
int BPF_PROG(ransom_path_truncate, const struct path* path) {
  return DECIDED_OR_AGAIN(ctx, again_ransom_path_truncate, 0,
                          match_and_enforce_path_ransom_hooks(path->mnt, path->dentry, _SYS_OPEN));
}

SEC("lsm/file_truncate")
int BPF_PROG(ransom_file_truncate, struct file* file) {
  return DECIDED_OR_AGAIN(ctx, again_ransom_truncate, 0,
                          match_and_enforce_path_ransom_hooks(file->f_path.mnt, file->f_path.dentry, _SYS_OPEN));
}

/*
 * Both names of a rename, the old one first, in one program: every program
 * on a hook costs each call of the hook its own entry and exit.
 */
SEC("lsm/path_rename")
int BPF_PROG(ransom_rename, const struct path* old_dir, struct dentry* old_dentry, const struct path* new_dir,
             struct dentry* new_dentry) {
  /* a retry decides both names again: the old one's allow reported nothing */
  int ret = DECIDED_OR_AGAIN(ctx, again_ransom_rename, 0,
                             match_and_enforce_path_ransom_hooks(old_dir->mnt, old_dentry, _SYS_RENAME));
  if (ret != VEXA_ALLOW) return ret;
  return DECIDED_OR_AGAIN(ctx, again_ransom_rename, 0,
                          match_and_enforce_path_ransom_hooks(new_dir->mnt, new_dentry, _SYS_RENAME));
}

/* Opens the sixty-second delete window. */
static __always_inline void open_delete_window(void) {
  __u32 kc = RANSOM_FILE_CREATE_KEY;
  __u64 now = bpf_ktime_get_ns();
  bpf_map_update_elem(&ransom_file_create, &kc, &now, BPF_ANY);
}

/*
 * The creation of `dentry`, whose name may begin like a bait's. A decision
 * that no longer holds its key slots' tag opens the window: whether the
 * name was a bait's is not known.
 */
static __always_inline int note_bait_creation(struct dentry* dentry) {
  bufs_k_ransomware* zero = vexa_slot(&bufk_wc, BUFK_WC_ZERO);
  if (!zero) {
    vexa_trace(VEXA_TRACE_EVENTS, "zero null");
    return VEXA_ALLOW;
  }
  bufs_k_ransomware* key = vexa_slot(&bufk_wc, BUFK_WC_CREATE);
  if (!key) {
    vexa_trace(VEXA_TRACE_EVENTS, "source null");
    return VEXA_ALLOW;
  }

  bufs_k_ransomware* names = vexa_slot(&bufk_wc, BUFK_WC_PATHS);
  if (!names) return VEXA_ALLOW;

  /* The new file's name against the bait names first: it needs no path. */
  __u32 k1 = RANSOM_BAIT_NAME_KEY_1;
  __u32 k2 = RANSOM_BAIT_NAME_KEY_2;
  bufs_k_ransomware* bait1 = bpf_map_lookup_elem(&ransom_bait_name, &k1);
  bufs_k_ransomware* bait2 = bpf_map_lookup_elem(&ransom_bait_name, &k2);
  if (!bait1 || !bait2) return VEXA_ALLOW;
  __u64 tag = wc_scratch_take();
  /* names: the new file's name in path, the creator's executable in type */
  clear_key(names);
  bpf_probe_read_kernel_str(names->path, MAX_STRING_SIZE, BPF_CORE_READ(dentry, d_name.name));
  bool bait = vexa_strncmp(names->path, bait1->path, BAIT_NAME_CMP_LEN) == 0 ||
              vexa_strncmp(names->path, bait2->path, BAIT_NAME_CMP_LEN) == 0;
  if (!bait) {
    if (!wc_scratch_kept(tag)) open_delete_window();
    return VEXA_ALLOW;
  }

  /* Released creators and swap-file names do not open the window. */
  get_subject_path(bpf_get_current_task_btf(), names->type, NULL);
  clear_key(key);
  vexa_copy256(key->path, names->type);
  SET_TYPE(key->type, DIV_RELEASE_APP);
  bool released = bpf_map_lookup_elem(&white_app_ransom, key) != NULL;
  if (!released) {
    clear_key(key);
    vexa_copy256(key->path, names->path);
    SET_TYPE(key->type, DIV_SWAP_FILE_NAME);
    released = bpf_map_lookup_elem(&white_app_ransom, key) != NULL;
  }
  if (released && wc_scratch_kept(tag)) return VEXA_ALLOW;

  vexa_trace(VEXA_TRACE_EVENTS, "wannacry: inode create file  %s by %s: ", names->path, names->type);
  open_delete_window();
  return VEXA_ALLOW;
}

/*
 * A file named like a bait (a decoy name plus a further extension, such as
 * an encrypted copy) opens the sixty-second delete window, unless its
 * creator is released or its name is a known swap-file name.
 */
SEC("lsm/inode_create")
int BPF_PROG(ransom_create, struct inode* dir, struct dentry* dentry, umode_t mode) {
  /* Names that begin unlike every bait need nothing more. */
  const ransom_name_filter* filter = name_filter();
  if (filter) {
    __u32 len = 0;
    if (!filter_bit(filter->baits, ransom_bait_filter_bit(name_head(dentry, &len)))) return VEXA_ALLOW;
  }
  return VEXA_IN_FLIGHT(note_bait_creation(dentry));
}

VEXA_LICENSE;
