/* SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause) */
/*
 * Kernel path and string helpers shared by the kernel objects.
 *
 * Before including this header an object defines VEXA_PATH_BUFS, its
 * per-CPU array of bufs_t whose slot 0 holds the mount-aware path under
 * construction, and includes vexa_common.bpf.h. The builder returns the
 * text's start offset to its caller.
 *
 * Every loop has a constant bound and every buffer is a per-CPU map slot.
 * Kernel structures are read with relocatable reads (BPF_CORE_READ), so the
 * helpers work from LSM programs, kprobes and loop callbacks alike, except
 * get_object_path and get_subject_path, which read typed pointers directly
 * (hook arguments, bpf_get_current_task_btf()) because they run on every
 * file operation. The reads of the walks across mounts are direct loads
 * too where the kernel can cast a number to a typed pointer (see
 * vexa_typed_reads).
 */
#ifndef VEXA_BPF_VEXA_PATH_BPF_H
#define VEXA_BPF_VEXA_PATH_BPF_H

#include "vexa_common.bpf.h"
#include "vexa_compat.bpf.h"

/*
 * Per-CPU scratch under preemption.
 *
 * The programs do not sleep, but on a kernel that preempts kernel code
 * (preempt=full) a task can be preempted in the middle of a decision, and
 * another task can then run a decision on the same CPU, in the same
 * per-CPU slots. Each decision therefore tags a slot when it takes it, and
 * acts on what it computed there only while the tag holds:
 *
 * - A decision that takes the slot later overwrites the tag: the first
 *   one's tag no longer matches.
 * - A decision that took the slot earlier, was preempted and resumes while
 *   this one is preempted in turn writes into the slot without touching the
 *   tag. That can only happen while this decision is switched out, and
 *   only if another decision of the object was in flight on this CPU when
 *   this one took the slot. So the tag carries the task's count of context
 *   switches and whether another decision was in flight; a decision that
 *   was switched out while another was in flight no longer holds its tag.
 *
 * decisions_in_flight counts, per CPU, the decisions of this object
 * between vexa_decision_enter and vexa_decision_leave. A slot taken outside
 * of them counts as taken with another decision in flight. The tag is one
 * word, written with one store: the task's thread id in the top 22 bits
 * (pids stay below 2^22), its switch count in the next 41, the in-flight
 * bit last.
 */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} decisions_in_flight SEC(".maps");

#define VEXA_TAG_SWITCH_MASK ((1ULL << 41) - 1)

/*
 * Both look the counter up themselves: a pointer kept from one to the
 * other would double every state the verifier explores in between (one
 * with the counter, one without).
 */
static __always_inline void vexa_decision_enter(void) {
  __u32 zero = 0;
  __u64* n = bpf_map_lookup_elem(&decisions_in_flight, &zero);
  if (n) __sync_fetch_and_add(n, 1);
}

static __always_inline void vexa_decision_leave(void) {
  __u32 zero = 0;
  __u64* n = bpf_map_lookup_elem(&decisions_in_flight, &zero);
  if (n) __sync_fetch_and_add(n, -1);
}

/*
 * What a decision returns when it no longer holds its scratch: never a
 * result of the hook. A program that can decide again does (see
 * DECIDED_OR_AGAIN), the others refuse.
 */
#define VEXA_SCRATCH_LOST (-4000)

/* The value of `expr` (an int), computed as one decision in flight; a lost scratch returns as is. */
#define VEXA_IN_FLIGHT_RAW(expr) \
  ({                             \
    vexa_decision_enter();       \
    int __ret = (expr);          \
    vexa_decision_leave();       \
    __ret;                       \
  })

/* The same, a lost scratch refused. */
#define VEXA_IN_FLIGHT(expr)                          \
  ({                                                  \
    int __res = VEXA_IN_FLIGHT_RAW(expr);             \
    __res == VEXA_SCRATCH_LOST ? VEXA_EACCES : __res; \
  })

/*
 * A decision that lost its scratch (see vexa_scratch_tag) is made again
 * from the start by a tail call to its own program: an operation is not
 * refused only because another task's decision ran on the same processor
 * while this one was preempted. It is refused when the kernel's limit on
 * tail calls in a row ends the retries, or when its slot is empty. Nothing
 * of the lost decision was reported, kept or cached.
 * The kernel lets a prog array hold the programs of one hook only: one
 * array per hook, one slot per program on it, filled by the object where
 * it declares the array with its programs, else by user space.
 */
#define AGAIN_ARRAY(name, slots)           \
  struct {                                 \
    __uint(type, BPF_MAP_TYPE_PROG_ARRAY); \
    __uint(max_entries, slots);            \
    __uint(key_size, sizeof(__u32));       \
    __array(values, int(void*));           \
  } name SEC(".maps")

/* The result `ret` of the decision of the program in `slot` of `again`, decided again when its scratch was lost. */
#define DECIDED_OR_AGAIN(ctx, again, slot, ret) \
  ({                                            \
    int __decided = (ret);                      \
    if (__decided == VEXA_SCRATCH_LOST) {       \
      bpf_tail_call(ctx, &(again), slot);       \
      __decided = VEXA_EACCES;                  \
    }                                           \
    __decided;                                  \
  })

static __always_inline __u64 vexa_task_switches(const struct task_struct* t) { return t->nvcsw + t->nivcsw; }

/* The tag word of task `t` now, with `others` (0 or 1) as its in-flight bit. */
static __always_inline __u64 vexa_tag_of(const struct task_struct* t, __u64 others) {
  return ((__u64)(__u32)t->pid << 42) | ((vexa_task_switches(t) & VEXA_TAG_SWITCH_MASK) << 1) | others;
}

/*
 * The tag of a slot that the current task takes now. A global function,
 * verified once and with a stack frame of its own, as vexa_tag_holds is:
 * inlined, their words made the decision programs' frame larger than the
 * stack takes, and the in-flight bit, known to the verifier, split every
 * state of a decision that keeps the tag in two.
 */
__attribute__((noinline)) __u64 vexa_scratch_tag(void) {
  __u32 zero = 0;
  struct task_struct* t = bpf_get_current_task_btf();
  const __u64* n = bpf_map_lookup_elem(&decisions_in_flight, &zero);
  __u64 others = !n || *(const volatile __u64*)n != 1;
  return vexa_tag_of(t, others);
}

/*
 * The tag of a slot that the current task takes outside any decision (as
 * the name walk across mounts does, before the decision is known to be
 * needed): it counts another decision as in flight, so it holds only while
 * the task is not switched out. Taking it needs no in-flight count.
 */
static __always_inline __u64 vexa_scratch_tag_outside(void) { return vexa_tag_of(bpf_get_current_task_btf(), 1); }

/* Whether the current task still holds the slot it tagged with `tag`: 1 yes, 0 no. */
__attribute__((noinline)) int vexa_tag_holds(__u64 tag) {
  struct task_struct* t = bpf_get_current_task_btf();
  if ((tag >> 42) != (__u64)(__u32)t->pid) return 0;
  return !(tag & 1) || ((tag >> 1) & VEXA_TAG_SWITCH_MASK) == (vexa_task_switches(t) & VEXA_TAG_SWITCH_MASK);
}

/* Whether the slot whose tag is at `at` is still the one the current task tagged with `tag`. */
static __always_inline bool vexa_scratch_kept(const volatile __u64* at, __u64 tag) {
  return *at == tag && vexa_tag_holds(tag) != 0;
}

/* A map that holds the tag of slots that have no room for one: one per-CPU word. */
#define VEXA_TAG_MAP(name)                     \
  struct {                                     \
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);   \
    __uint(max_entries, 1);                    \
    __type(key, __u32);                        \
    __type(value, __u64);                      \
  } name SEC(".maps")

/* Tags the slots whose tag the map `tags` holds for the current task; returns the tag. */
static __always_inline __u64 vexa_tag_take(void* tags) {
  __u64* at = vexa_slot(tags, 0);
  __u64 tag = vexa_scratch_tag();
  if (at) *(volatile __u64*)at = tag;
  return tag;
}

/* Whether the current task still holds the slots it tagged in `tags` with `tag`. */
static __always_inline bool vexa_tag_kept(void* tags, __u64 tag) {
  __u64* at = vexa_slot(tags, 0);
  return at && vexa_scratch_kept(at, tag);
}

#define END_CHAR '\0'
#define SPLIT_CHAR '/'
#define MATCH_OK 1

#define COMPOSE_MAX_STEPS 30
#define VEXA_STRCMP_MAX 128

/*
 * Positions of the "/" separators of a mount-aware path, deepest first, as
 * offsets into the finished text. The leading "/" is not recorded. The
 * directory walks of the decision programs use them instead of scanning
 * the text byte by byte.
 */
#define PATH_MARKS_MAX 32
#define PATH_FAULT_UNKNOWN 1 /* a name could not be read, the tree is cut off, the walk too long */
#define PATH_FAULT_LOST 2    /* another decision may have written into the builder's buffer meanwhile */
struct path_marks {
  __u32 count;
  __u32 start; /* offset of the text in the builder's buffer */
  __u32 len;   /* length of the text (get_object_path; 0 when there is none) */
  __u32 fault; /* get_object_path: the path could not be known (the text is empty): PATH_FAULT_* */
  __u16 pos[PATH_MARKS_MAX];
};

/*
 * compose_mount_path: the path of (mount, dentry) as seen from the root
 * mount of the mount namespace, built right to left in slot 0 of
 * VEXA_PATH_BUFS within its first 256 bytes.
 *
 * Returns the offset of the text in the buffer (the text ends with the NUL
 * in byte 255), or -1 when nothing was written (the dentry is a root).
 * Components that do not fit are dropped from the top: the result is "/"
 * followed by the components nearest to the object that fit in 255
 * characters. With `marks`, the separator positions are recorded. With
 * `crossed`, *crossed tells whether the walk met the root of the starting
 * mount, i.e. whether that mount really contains the dentry.
 */
struct compose_state {
  struct dentry* dentry;
  struct mount* mnt;
  struct dentry* mnt_root;
  bufs_t* b;
  struct path_marks* marks; /* may be NULL */
  long off;
  __u32 nmarks;
  bool first_written;
  bool met_root;
};

/*
 * A dentry's parent and name: by direct loads where the kernel can cast
 * (see vexa_typed_reads), else by one helper read when the kernel lays
 * them out side by side (6.1 to 6.18 do), else field by field. The tests
 * are constants once the object is loaded, so only one branch remains.
 */
struct dentry_head {
  struct dentry* parent;
  struct qstr name;
};

static __always_inline void read_dentry_head(struct dentry* dentry, struct dentry_head* h) {
  if (vexa_typed_reads()) {
    struct dentry* d = vexa_typed(struct dentry, dentry);
    h->parent = vexa_untyped(d->d_parent);
    h->name.hash_len = d->d_name.hash_len;
    h->name.name = d->d_name.name;
    return;
  }
  __u32 parent_off = bpf_core_field_offset(struct dentry, d_parent);
  if (bpf_core_field_offset(struct dentry, d_name) == parent_off + sizeof(void*)) {
    bpf_probe_read_kernel(h, sizeof(*h), (char*)dentry + parent_off);
  } else {
    h->parent = BPF_CORE_READ(dentry, d_parent);
    bpf_core_read(&h->name, sizeof(h->name), &dentry->d_name);
  }
}

/* A mount's parent, mount point and the parent's root, likewise. */
struct mount_head {
  struct mount* parent;
  struct dentry* mountpoint;
};

static __always_inline void read_mount_head(struct mount* mnt, struct mount_head* h) {
  if (vexa_typed_reads()) {
    struct mount* m = vexa_typed(struct mount, mnt);
    h->parent = vexa_untyped(m->mnt_parent);
    h->mountpoint = vexa_untyped(m->mnt_mountpoint);
    return;
  }
  __u32 parent_off = bpf_core_field_offset(struct mount, mnt_parent);
  if (bpf_core_field_offset(struct mount, mnt_mountpoint) == parent_off + sizeof(void*)) {
    bpf_probe_read_kernel(h, sizeof(*h), (char*)mnt + parent_off);
  } else {
    h->parent = BPF_CORE_READ(mnt, mnt_parent);
    h->mountpoint = BPF_CORE_READ(mnt, mnt_mountpoint);
  }
}

/*
 * From the root of *mnt to its mount point in the parent mount: updates the
 * mount, the dentry and the mount's root. False at the top (no parent).
 */
static __always_inline bool cross_mount(struct mount** mnt, struct dentry** dentry, struct dentry** mnt_root) {
  struct mount_head mh;
  read_mount_head(*mnt, &mh);
  if (mh.parent == *mnt || !mh.parent) return false;
  struct mount* parent = mh.parent;
  *dentry = mh.mountpoint;
  *mnt = parent;
  *mnt_root = vexa_typed_reads() ? vexa_untyped(vexa_typed(struct mount, parent)->mnt.mnt_root)
                                 : BPF_CORE_READ(parent, mnt.mnt_root);
  return true;
}

/* The mount namespace of a mount (VEXA_MNT_NS_INTERNAL for the kernel's internal mounts). */
static __always_inline struct mnt_namespace* vexa_mount_ns(struct mount* mnt) {
  if (vexa_typed_reads()) return vexa_untyped(vexa_typed(struct mount, mnt)->mnt_ns);
  return BPF_CORE_READ(mnt, mnt_ns);
}

/* One step of compose_mount_path: one mount crossing or one component. */
static long compose_step(__u32 index, void* data) {
  struct compose_state* st = data;
  struct dentry* dentry = st->dentry;
  if (dentry == st->mnt_root) {
    st->met_root = true;
    return cross_mount(&st->mnt, &st->dentry, &st->mnt_root) ? 0 : 1;
  }
  struct dentry_head dh;
  read_dentry_head(dentry, &dh);
  if (dentry == dh.parent || !dh.parent) return 1;

  long len = dh.name.len;
  long noff = st->off - (len + 1);
  /* keep byte 0 free for the leading "/" */
  if (noff < 1) return 1;
  long copied =
      bpf_probe_read_kernel_str(&st->b->buf[noff & (MAX_STRING_SIZE - 1)], vexa_mask255(len + 1), dh.name.name);
  if (copied > 1) {
    long slash = noff + copied - 1;
    st->b->buf[slash & (MAX_STRING_SIZE - 1)] = SPLIT_CHAR;
    /* the separator behind the deepest component becomes the final NUL */
    if (st->marks && !st->first_written && st->nmarks < PATH_MARKS_MAX) {
      st->marks->pos[st->nmarks & (PATH_MARKS_MAX - 1)] = (__u16)slash;
      st->nmarks++;
    }
    st->first_written = false;
    st->off = noff;
  }
  st->dentry = dh.parent;
  return 0;
}

static __always_inline long compose_mount_path(struct vfsmount* vfsmnt, struct dentry* dentry, struct path_marks* marks,
                                               bool* crossed) {
  __u32 zero = 0;
  bufs_t* b = bpf_map_lookup_elem(&VEXA_PATH_BUFS, &zero);
  if (!b || !vfsmnt || !dentry) return -1;

  struct compose_state st = {
      .dentry = dentry,
      .mnt = (struct mount*)((char*)vfsmnt - bpf_core_field_offset(struct mount, mnt)),
      .mnt_root = BPF_CORE_READ(vfsmnt, mnt_root),
      .b = b,
      .marks = marks,
      .off = MAX_STRING_SIZE,
      .nmarks = 0,
      .first_written = true,
      .met_root = false,
  };
  bpf_loop(COMPOSE_MAX_STEPS, compose_step, &st, 0);
  if (crossed) *crossed = st.met_root;
  long off = st.off;
  if (off >= MAX_STRING_SIZE || off < 1) return -1;

  b->buf[MAX_STRING_SIZE - 1] = END_CHAR;
  off -= 1;
  b->buf[off & (MAX_STRING_SIZE - 1)] = SPLIT_CHAR;
  if (marks) {
    marks->count = st.nmarks;
    marks->start = (__u32)off;
  }
  return off;
}

/* Pointer to the text at `off` in the path builder's buffer. */
static __always_inline const char* vexa_path_text(long off) {
  __u32 zero = 0;
  bufs_t* b = bpf_map_lookup_elem(&VEXA_PATH_BUFS, &zero);
  if (!b || off < 0) return NULL;
  return &b->buf[off & (MAX_STRING_SIZE - 1)];
}

/*
 * get_object_path: the path of (mount, dentry) as seen from the root mount
 * of the mount namespace (separator marks deepest first), written
 * zero-filled into `dst` (256 bytes; all zeros when there is no path)
 * with the text at offset 0, for a (mount, dentry) pair the verifier knows
 * by type: LSM hook arguments and fields read from them.
 *
 * A path that does not fit in 255 characters (or in PATH_COMP_SLOTS
 * components) yields its deepest directory that does: a name of 255
 * characters gives its directory's path, a deep path the ancestor that
 * still fits. No key can be longer, so the rules that may apply are those
 * of that directory and its ancestors, and the caller decides by them.
 * The path is unknown, and marks->fault set, when a name cannot be read,
 * when the walk meets a dentry that is its own parent without being its
 * mount's root (a dentry disconnected from its tree; the one-dentry files
 * of kernel-internal mounts, such as pipes, have no path instead), or when
 * the walk ends before the top.
 *
 * The builder's buffer is per-CPU, and a task can be preempted while it
 * builds: the builder tags the buffer (see vexa_scratch_tag) and, once the
 * text is in `dst`, checks the tag. When another decision may have written
 * into the buffer in between, the text may mix both paths, and the path is
 * unknown too.
 *
 * It runs on every file operation, so it avoids kernel-read helper calls,
 * which cost far more than direct reads: inside the starting mount the
 * walk reads dentries directly and takes names of up to 32 characters (the
 * common case) from the dentry itself. Long names use helper reads, and
 * so do mount crossings where the kernel cannot cast (see
 * vexa_typed_reads); the namespace's root mount is recognised without
 * one. The walk records the components leaf first; a second pass writes
 * them root first, eight bytes at a time. Marks have start 0 and the
 * text's length; without a path they are all 0.
 */
#define PATH_COMP_OFFSET 4096 /* component records in the builder's buffer */
#define PATH_COMP_SLOTS 32
#define PATH_SHORT_NAME (VEXA_INLINE_NAME_WORDS * 8)

struct path_comp {
  __u32 len;
  __u32 pad;
  char name[MAX_STRING_SIZE];
};

/*
 * The records and their count. The count lives in the map, not on the
 * stack: the verifier then treats it as an unknown number, and the loop's
 * states converge after a few steps instead of once per component.
 */
struct path_walk_buf {
  __u32 n;     /* records written, deepest first; record i in comps[i % PATH_COMP_SLOTS] */
  __u32 steps; /* steps taken by the first loop */
  long room;   /* characters left of MAX_STRING_SIZE - 1 for the kept records */
  __u32 lo;    /* first kept record: deeper ones were dropped for the names above them */
  __u32 fault; /* a name could not be read, or the dentry's tree is disconnected */
  __u64 owner; /* the tag of the decision building the path (see vexa_scratch_tag) */
  struct path_comp comps[PATH_COMP_SLOTS];
};
_Static_assert(PATH_COMP_OFFSET + sizeof(struct path_walk_buf) <= MAX_PERCPU_BUFSIZE, "path records fit the buffer");

/* Reserves the next component record for a name of `len` characters; NULL when it does not fit. */
static __always_inline struct path_comp* walk_reserve(struct path_walk_buf* w, __u32 len) {
  long need = (long)len + 1;
  __u32 n = w->n;
  if (need > w->room || n - w->lo >= PATH_COMP_SLOTS) return NULL;
  struct path_comp* pc = &w->comps[n & (PATH_COMP_SLOTS - 1)];
  pc->len = len;
  return pc;
}

static __always_inline void walk_commit(struct path_walk_buf* w, __u32 len) {
  w->room -= (long)len + 1;
  w->n++;
}

/*
 * A long name of the first loop, read through a helper: 0 when it was
 * recorded, 1 when the first loop ends (a name that does not fit is left to
 * the second loop, a name that cannot be read is a fault).
 */
static __always_inline long walk_helper_name(struct path_walk_buf* w, __u32 len, const unsigned char* name) {
  if (len == 0) return 1;
  struct path_comp* pc = walk_reserve(w, len);
  if (!pc) return 1;
  if (bpf_probe_read_kernel(pc->name, vexa_mask255(len), name) != 0) {
    w->fault = 1;
    return 1;
  }
  walk_commit(w, len);
  return 0;
}

/*
 * Whether a mount is one of the kernel's internal mounts, which no mount
 * namespace holds: the kernel's own (pipes, sockets, anonymous and memory
 * files), whose files have no path, and the private clones of mounted file
 * systems (an overlay's layers), whose files outside the clone's root are
 * the overlay's work files.
 */
#define VEXA_MNT_NS_INTERNAL (-22L) /* ERR_PTR(-EINVAL) in mount.mnt_ns */
static __always_inline bool vexa_mount_is_internal(struct mount* mnt) {
  return (long)vexa_mount_ns(mnt) == VEXA_MNT_NS_INTERNAL;
}

/* Whether the kernel mounted the file system of `mnt` for itself (SB_KERNMOUNT). */
#define VEXA_SB_KERNMOUNT (1UL << 22)
static __always_inline bool vexa_mount_of_kernel(struct mount* mnt) {
  unsigned long flags = vexa_typed_reads() ? vexa_typed(struct mount, mnt)->mnt.mnt_sb->s_flags
                                           : BPF_CORE_READ(mnt, mnt.mnt_sb, s_flags);
  return flags & VEXA_SB_KERNMOUNT;
}

/*
 * The inline name array of the typed dentry `d` when its name is stored
 * there (short names), else NULL: the caller then reads the name's first
 * words directly from the returned pointer.
 */
static __always_inline const unsigned char* vexa_inline_name_in_use(struct dentry* d) {
  const unsigned char* name = d->d_name.name;
  const unsigned char* inl = vexa_dentry_inline_name(d);
  /*
   * Compared through opaque copies: after a plain comparison the compiler
   * may read the words through `name`, a number to the verifier, instead
   * of the typed `inl`.
   */
  __u64 name_at = (__u64)name, inl_at = (__u64)inl;
  asm volatile("" : "+r"(name_at), "+r"(inl_at));
  return inl && name_at == inl_at ? inl : NULL;
}

/*
 * The first eight bytes of the name of `d`, whose head `dh` was read: the
 * bytes past a shorter name's end are any. 0 on success.
 */
static __always_inline long vexa_read_name_head(struct dentry* d, const struct dentry_head* dh, __u64* head) {
  if (vexa_typed_reads()) {
    const unsigned char* inl = vexa_inline_name_in_use(vexa_typed(struct dentry, d));
    if (inl) {
      __u64 v = *(const __u64*)inl;
      asm volatile("" : "+r"(v));
      *head = v;
      return 0;
    }
  }
  return bpf_probe_read_kernel(head, sizeof(*head), dh->name.name);
}

/*
 * Copies the name of `d` (`len` characters, 1 to 254, as in its head `dh`)
 * to `to`, a 256-byte slot: a short name whole words at a time from the
 * dentry where typed reads are possible (the bytes past its end are any),
 * else through a helper. 0 on success.
 */
static __always_inline long vexa_copy_name(struct dentry* d, const struct dentry_head* dh, char* to, __u32 len) {
  if (vexa_typed_reads() && len <= VEXA_INLINE_NAME_WORDS * 8) {
    const unsigned char* inl = vexa_inline_name_in_use(vexa_typed(struct dentry, d));
    if (inl) {
      const __u64* from = (const __u64*)inl;
      __u64* w = (__u64*)to;
      w[0] = from[0];
      w[1] = from[1];
      w[2] = from[2];
      w[3] = from[3];
      return 0;
    }
  }
  return bpf_probe_read_kernel(to, vexa_mask255(len), dh->name.name);
}

/* The root mount of the current task's mount namespace, or NULL. */
static __always_inline struct mount* vexa_current_ns_root(void) {
  struct nsproxy* nsp = bpf_get_current_task_btf()->nsproxy;
  if (!nsp) return NULL;
  struct mnt_namespace* ns = nsp->mnt_ns;
  return ns ? ns->root : NULL;
}

/*
 * Mounts whose paths need not name their objects. A user with a user
 * namespace of their own can bind any directory they can reach to any
 * place of their mount namespace, clone a tree with open_tree() and read
 * through it without attaching it, or detach a mount and keep a descriptor
 * into it. Through such a mount an object has a path that no rule names.
 *
 * A mount "misnames" when it was made in a mount namespace that a user
 * namespace other than the initial one owns (or is attached to no
 * namespace at all, when its maker cannot be told), shows a file system
 * that user namespace does not own, and is not a copy of a whole file
 * system that the caller's namespace took from its parent (the kernel locks
 * those copies, and they keep their parent's paths). So subtrees bound or
 * cloned in a user namespace, mounts of other or no namespaces, and whole
 * file systems bound there all misname; the mounts root made in the
 * initial namespace, and a user namespace's own file systems (its tmpfs,
 * proc), do not. The copy that a nested namespace takes of a subtree bound
 * in its parent is locked as well, and still misnames; the copy of a whole
 * file system that the parent bound cannot be told from the copies of the
 * host's own mounts.
 *
 * An overlay opens the files it shows through private clones of its
 * layers, which no namespace holds, with its maker's credentials: a user
 * namespace's overlay of a protected directory shows the directory's files
 * under the overlay's path, and opens them under the clone's, which starts
 * at the layer. Such clones misname too, unless the overlay's maker runs
 * as root.
 *
 * The walks note the mounts they cross without testing them (mount_note);
 * only a path that crosses a mount of another namespace, or that a caller
 * in a user namespace walks, has its mounts tested.
 */
#define VEXA_MNT_LOCKED 0x800000

/* The arguments of the mount checks below, passed in memory so that they arrive as numbers. */
struct mount_probe {
  __u64 mnt;
  __u64 mnt_root;
  __u64 ns;
  __u64 own_ns;
  __u64 for_user; /* misnaming counts only for a caller that does not run as root */
};

/*
 * Whether paths through the mount of `p` misname their objects. A global
 * function: verified once for the whole program, not at every walk.
 */
__attribute__((noinline)) int vexa_mount_misnames(const struct mount_probe* p) {
  if (!p) return 0;
  struct mount* m = (struct mount*)p->mnt;
  struct mnt_namespace* ns = (struct mnt_namespace*)p->ns;
  if ((long)ns == VEXA_MNT_NS_INTERNAL) {
    /* the kernel's own; a private clone of a mounted file system names its objects from the clone's root */
    if (vexa_mount_of_kernel(m)) return 0;
  } else if (ns && BPF_CORE_READ(ns, user_ns, level) == 0) {
    return 0;
  }
  struct super_block* sb = BPF_CORE_READ(m, mnt.mnt_sb);
  if (!sb || BPF_CORE_READ(sb, s_user_ns, level) != 0) return 0;
  if (p->ns == p->own_ns && p->mnt_root == (__u64)BPF_CORE_READ(sb, s_root) &&
      (BPF_CORE_READ(m, mnt.mnt_flags) & VEXA_MNT_LOCKED))
    return 0;
  if (p->for_user && (__u32)bpf_get_current_uid_gid() == 0) {
    struct task_struct* task = bpf_get_current_task_btf();
    if (BPF_CORE_READ(task, cred, euid.val) == 0) return 0;
  }
  return 1;
}

/*
 * The mounts a path crosses, from the object's mount up to the namespace's
 * root (or a mount without parent): whether one of them misnames.
 */
struct mount_chain {
  struct mount_probe p;
  __u64 ns_root;
  int found;
};

static long mount_chain_step(__u32 index, void* data) {
  struct mount_chain* c = data;
  struct mount* m = (struct mount*)c->p.mnt;
  if (!m) return 1;
  c->p.mnt_root = (__u64)BPF_CORE_READ(m, mnt.mnt_root);
  c->p.ns = (__u64)BPF_CORE_READ(m, mnt_ns);
  /* the namespace's root too: a user namespace can pivot its root into a bind */
  if (vexa_mount_misnames(&c->p)) {
    c->found = 1;
    return 1;
  }
  if (c->p.mnt == c->ns_root) return 1;
  struct mount* parent = BPF_CORE_READ(m, mnt_parent);
  if (parent == m) return 1;
  c->p.mnt = (__u64)parent;
  return 0;
}

#define MOUNT_CHAIN_MAX 64

struct mount_chain_args {
  __u64 mnt;
  __u64 ns_root;
  __u64 own_ns;
  __u64 for_user;
};

__attribute__((noinline)) int vexa_chain_misnames(const struct mount_chain_args* a) {
  if (!a) return 0;
  struct mount_chain c = {
      .p = {.mnt = a->mnt, .own_ns = a->own_ns, .for_user = a->for_user},
      .ns_root = a->ns_root,
      .found = 0,
  };
  bpf_loop(MOUNT_CHAIN_MAX, mount_chain_step, &c, 0);
  return c.found;
}

/*
 * What a walk across mounts notes for the check above: any bit set in
 * `suspect` means that a mount crossed belongs to another namespace than
 * the caller's, or the caller's namespace to a user namespace. Noted
 * without a branch, so that the walk is verified as before; the common case
 * (the caller's own namespace, owned by the initial user namespace) costs
 * one read and a compare per mount crossed.
 */
struct mount_note {
  __u64 own_ns;
  __u64 own_level;
  __u64 suspect;
};

static __always_inline void mount_note_init(struct mount_note* n, struct mount* ns_root) {
  n->own_ns = (__u64)vexa_mount_ns(ns_root);
  n->own_level = bpf_get_current_task_btf()->nsproxy->mnt_ns->user_ns->level;
  n->suspect = 0;
}

static __always_inline void mount_note(struct mount_note* n, struct mount* m) {
  n->suspect |= ((__u64)vexa_mount_ns(m) ^ n->own_ns) | n->own_level;
}

/*
 * Whether the current process runs as root: real and effective user id 0
 * in the initial user namespace (root of a user namespace of its own is
 * not). A set-user-id program started by a user keeps the user's real id.
 */
static __always_inline bool vexa_current_is_root(void) {
  if ((__u32)bpf_get_current_uid_gid() != 0) return false;
  struct task_struct* task = bpf_get_current_task_btf();
  return BPF_CORE_READ(task, cred, euid.val) == 0;
}

/*
 * First loop: inside the starting mount, with typed pointers, while the
 * names fit. Wherever it stops but at a fault, the second loop goes on
 * from its dentry.
 */
struct typed_walk {
  struct dentry* dentry;
  struct dentry* mnt_root;
  struct path_walk_buf* w;
  bool at_mnt_root; /* stopped at the mount's root */
};

static __always_inline long typed_walk_step(__u32 index, void* data) {
  struct typed_walk* st = data;
  struct path_walk_buf* w = st->w;
  if (w->steps >= COMPOSE_MAX_STEPS) return 1;
  struct dentry* td = st->dentry;
  if (td == st->mnt_root) {
    st->at_mnt_root = true;
    return 1;
  }
  w->steps++;
  struct dentry* parent = td->d_parent;
  /* the second loop tells a disconnected dentry from an internal file */
  if (td == parent || !parent) return 1;
  __u32 len = td->d_name.len;
  const unsigned char* inl = vexa_inline_name_in_use(td);
  if (len > 0 && len <= PATH_SHORT_NAME && inl) {
    struct path_comp* pc = walk_reserve(w, len);
    if (!pc) return 1;
    const __u64* from = (const __u64*)inl;
    __u64* to = (__u64*)pc->name;
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
    to[3] = from[3];
    walk_commit(w, len);
  } else if (walk_helper_name(w, len, td->d_name.name)) {
    return 1;
  }
  st->dentry = parent;
  return 0;
}

/* Steps of the first loop taken inline: most paths are shallower. */
#define TYPED_WALK_INLINE_STEPS 6
VEXA_LOOP_STEPS(typed_walk_cb, typed_walk_step, TYPED_WALK_INLINE_STEPS)

/*
 * Second loop: from where the first stopped up to the top, across mounts,
 * with the reads of read_dentry_head and cross_mount. A name that does not
 * fit drops the deepest kept records, one per step, until it fits; a name
 * too long to fit at all drops every record below it and is skipped. The
 * kept records are then always the top of the path: one of the object's
 * directories, or the object itself.
 */
#define PATH_WALK_MAX_STEPS 4096
struct mount_walk {
  struct dentry* dentry;
  struct mount* mnt;
  struct dentry* mnt_root;
  struct mount* ns_root; /* the namespace's root mount, which has no parent */
  struct path_walk_buf* w;
  struct mount_note note;
  bool top; /* the walk ended at the top of the path (or at a fault) */
};

static long mount_walk_step(__u32 index, void* data) {
  struct mount_walk* st = data;
  struct path_walk_buf* w = st->w;
  struct dentry* dentry = st->dentry;
  if (dentry == st->mnt_root) {
    if (st->mnt != st->ns_root) {
      mount_note(&st->note, st->mnt);
      if (cross_mount(&st->mnt, &st->dentry, &st->mnt_root)) return 0;
    }
    /* the namespace's root, or a mount without parent: the path as seen from it */
    st->top = true;
    return 1;
  }
  struct dentry_head dh;
  read_dentry_head(dentry, &dh);
  st->top = true;
  if (!dh.parent) {
    w->fault = 1;
    return 1;
  }
  if (dentry == dh.parent) {
    if (!vexa_mount_is_internal(st->mnt)) w->fault = 1;
    return 1;
  }
  __u32 len = dh.name.len;
  if (len == 0) {
    w->fault = 1;
    return 1;
  }
  st->top = false;
  if (len >= MAX_STRING_SIZE - 1) {
    w->lo = w->n;
    w->room = MAX_STRING_SIZE - 1;
    st->dentry = dh.parent;
    return 0;
  }
  struct path_comp* pc = walk_reserve(w, len);
  if (!pc) {
    struct path_comp* drop = &w->comps[w->lo & (PATH_COMP_SLOTS - 1)];
    w->room += (long)(drop->len & (MAX_STRING_SIZE - 1)) + 1;
    w->lo++;
    return 0;
  }
  if (vexa_copy_name(dentry, &dh, pc->name, len) != 0) {
    w->fault = 1;
    st->top = true;
    return 1;
  }
  walk_commit(w, len);
  st->dentry = dh.parent;
  return 0;
}

struct emit_state {
  struct path_comp* comps;
  char* out;
  struct path_marks* marks;
  __u32 n;   /* kept records */
  __u32 end; /* record index after the topmost one */
  __u32 pos;
};

/* Writes kept component n-1-index ("/" and its name) at the end of the text. */
static __always_inline long emit_step(__u32 index, void* data) {
  struct emit_state* st = data;
  if (index >= st->n) return 1;
  __u32 k = st->n - 1 - index;
  struct path_comp* pc = &st->comps[(st->end - 1 - index) & (PATH_COMP_SLOTS - 1)];
  __u32 pos = st->pos & (MAX_STRING_SIZE - 1);
  __u32 len = pc->len & (MAX_STRING_SIZE - 1);
  st->out[pos] = SPLIT_CHAR;
  if (len <= PATH_SHORT_NAME) {
    /* whole words: bytes past the name are overwritten next or cleared at the end */
    __u64* d = (__u64*)&st->out[pos + 1];
    const __u64* w = (const __u64*)pc->name;
    d[0] = w[0];
    d[1] = w[1];
    d[2] = w[2];
    d[3] = w[3];
  } else {
    bpf_probe_read_kernel(&st->out[pos + 1], len, pc->name);
  }
  pos += 1 + len;
  if (st->marks && k > 0 && k <= PATH_MARKS_MAX) st->marks->pos[(k - 1) & (PATH_MARKS_MAX - 1)] = (__u16)pos;
  st->pos = pos;
  return 0;
}

/* Components written inline: most paths have fewer. */
#define EMIT_INLINE_STEPS 5
VEXA_LOOP_STEPS(emit_cb, emit_step, EMIT_INLINE_STEPS)

/*
 * Writes the first `len` (under 256) characters of the word-aligned text
 * `from` into the 256-byte key `to`, zero-filled, a word at a time. Every
 * word is written: a key slot may have been left half-written by a
 * decision that was preempted on this CPU. Keys are short, so the words
 * go four at a time: a block wholly inside the text is copied, a block
 * past its end cleared, and only the block the text ends in is masked
 * word by word.
 */
static __always_inline void vexa_put_key(__u64* to, const __u64* from, __u32 len) {
#pragma unroll
  for (int blk = 0; blk < MAX_STRING_SIZE / 32; blk++) {
    __u32 base = blk * 32;
    __u64* t = to + blk * 4;
    const __u64* f = from + blk * 4;
    if (base >= len) {
      t[0] = 0;
      t[1] = 0;
      t[2] = 0;
      t[3] = 0;
    } else if (base + 32 <= len) {
      t[0] = f[0];
      t[1] = f[1];
      t[2] = f[2];
      t[3] = f[3];
    } else {
#pragma unroll
      for (int i = 0; i < 4; i++) {
        __u32 at = base + i * 8;
        __u64 w = 0;
        if (at + 8 <= len)
          w = f[i];
        else if (at < len)
          w = vexa_low_bytes(f[i], len - at);
        t[i] = w;
      }
    }
  }
}

/* The result when there is no path: an empty key and no marks. */
static __always_inline bool no_path(char* dst, struct path_marks* marks) {
  vexa_zero256(dst);
  if (marks) {
    marks->count = 0;
    marks->start = 0;
    marks->len = 0;
    marks->fault = 0;
  }
  return false;
}

static __always_inline bool build_object_path(struct vfsmount* vfsmnt, struct dentry* dentry, char* dst,
                                              struct path_marks* marks, bool check_mounts) {
  __u32 zero = 0;
  bufs_t* b = bpf_map_lookup_elem(&VEXA_PATH_BUFS, &zero);
  if (!b || !vfsmnt || !dentry) return no_path(dst, marks);

  struct dentry* mnt_root = vfsmnt->mnt_root;
  struct path_walk_buf* wb = (struct path_walk_buf*)&b->buf[PATH_COMP_OFFSET];
  __u64 owner = vexa_scratch_tag();
  *(volatile __u64*)&wb->owner = owner;
  wb->n = 0;
  wb->lo = 0;
  wb->steps = 0;
  wb->fault = 0;
  wb->room = MAX_STRING_SIZE - 1;
  struct typed_walk tw = {.dentry = dentry, .mnt_root = mnt_root, .w = wb, .at_mnt_root = false};
  VEXA_LOOP(COMPOSE_MAX_STEPS, TYPED_WALK_INLINE_STEPS, typed_walk_step, typed_walk_cb, &tw);
  struct mount* mnt = (struct mount*)((char*)vfsmnt - bpf_core_field_offset(struct mount, mnt));
  struct mount* ns_root = vexa_current_ns_root();
  /* On the namespace's root mount the walk is complete at the mount's root. */
  if (!wb->fault && !(tw.at_mnt_root && mnt == ns_root)) {
    struct mount_walk mw = {
        .dentry = tw.dentry,
        .mnt = mnt,
        .mnt_root = mnt_root,
        .ns_root = ns_root,
        .w = wb,
        .top = false,
    };
    mount_note_init(&mw.note, ns_root);
    bpf_loop(PATH_WALK_MAX_STEPS, mount_walk_step, &mw, 0);
    if (!mw.top) wb->fault = 1; /* deeper than the walk goes */
    /* a path through a mount that misnames is unknown, but to root */
    if (check_mounts && mw.note.suspect) {
      struct mount_chain_args a = {
          .mnt = (__u64)mnt, .ns_root = (__u64)ns_root, .own_ns = mw.note.own_ns, .for_user = 1};
      if (vexa_chain_misnames(&a)) wb->fault = 1;
    }
  } else if (!wb->fault && check_mounts && bpf_get_current_task_btf()->nsproxy->mnt_ns->user_ns->level) {
    /* the root of a namespace that a user namespace owns may itself be a bind */
    struct mount_chain_args a = {
        .mnt = (__u64)mnt, .ns_root = (__u64)ns_root, .own_ns = (__u64)BPF_CORE_READ(ns_root, mnt_ns), .for_user = 1};
    if (vexa_chain_misnames(&a)) wb->fault = 1;
  }
  if (wb->fault) {
    no_path(dst, marks);
    if (marks) marks->fault = vexa_scratch_kept(&wb->owner, owner) ? PATH_FAULT_UNKNOWN : PATH_FAULT_LOST;
    return false;
  }
  __u32 n = wb->n - wb->lo;
  if (n == 0 || n > PATH_COMP_SLOTS) {
    no_path(dst, marks);
    if (marks && !vexa_scratch_kept(&wb->owner, owner)) marks->fault = PATH_FAULT_LOST;
    return false;
  }

  struct emit_state em = {.comps = wb->comps, .out = b->buf, .marks = marks, .n = n, .end = wb->n, .pos = 0};
  VEXA_LOOP(PATH_COMP_SLOTS, EMIT_INLINE_STEPS, emit_step, emit_cb, &em);
  __u32 end = em.pos & (MAX_STRING_SIZE - 1);
  vexa_put_key((__u64*)dst, (const __u64*)b->buf, end);
  if (!vexa_scratch_kept(&wb->owner, owner)) {
    no_path(dst, marks);
    if (marks) marks->fault = PATH_FAULT_LOST;
    return false;
  }
  if (marks) {
    marks->count = n - 1 < PATH_MARKS_MAX ? n - 1 : PATH_MARKS_MAX;
    marks->start = 0;
    marks->len = end;
    marks->fault = 0;
  }
  return true;
}

static __always_inline bool get_object_path(struct vfsmount* vfsmnt, struct dentry* dentry, char* dst,
                                            struct path_marks* marks) {
  return build_object_path(vfsmnt, dentry, dst, marks, false);
}

/*
 * get_object_path for a decision about the object: a path through a mount
 * that misnames (see vexa_mount_misnames) is unknown (marks->fault) unless the
 * current process runs as root.
 */
static __always_inline bool get_decided_path(struct vfsmount* vfsmnt, struct dentry* dentry, char* dst,
                                             struct path_marks* marks) {
  return build_object_path(vfsmnt, dentry, dst, marks, true);
}

/* The executable file of `task` (a pointer the verifier knows by type), or NULL (kernel threads have none). */
static __always_inline struct file* vexa_task_exe_typed(struct task_struct* task) {
  if (!task) return NULL;
  struct mm_struct* mm = task->mm;
  if (!mm) return NULL;
  return mm->exe_file;
}

/*
 * Copies the mount-aware path of `task`'s executable into `dst` (all zeros
 * without one, as get_object_path); `task` is a typed pointer
 * (bpf_get_current_task_btf() or a task field read from it).
 */
static __always_inline bool get_subject_path(struct task_struct* task, char* dst, struct path_marks* marks) {
  struct file* exe = vexa_task_exe_typed(task);
  if (!exe) return no_path(dst, marks);
  return get_object_path(exe->f_path.mnt, exe->f_path.dentry, dst, marks);
}

/*
 * vexa_strcmp: compares at most VEXA_STRCMP_MAX characters; 0 when equal.
 * Texts that agree on their first 128 characters compare by the character
 * at position 128.
 */
static __always_inline int vexa_strcmp(const char* a, const char* b) {
  int i = 0;
  for (; i < VEXA_STRCMP_MAX; i++) {
    if (a[i] == END_CHAR || b[i] == END_CHAR || a[i] != b[i]) break;
  }
  i &= (VEXA_STRCMP_MAX * 2 - 1);
  return (int)(signed char)a[i] - (int)(signed char)b[i];
}

/*
 * vexa_strcmp through bpf_loop: the same answer, for programs where the
 * verifier would otherwise walk the 128 steps once per state that reaches
 * the comparison.
 */
struct strcmp_walk {
  const char* a;
  const char* b;
  int diff;
};

static long strcmp_step(__u32 index, void* data) {
  struct strcmp_walk* w = data;
  __u32 i = index & (VEXA_STRCMP_MAX * 2 - 1);
  char x = w->a[i], y = w->b[i];
  if (i < VEXA_STRCMP_MAX && x != END_CHAR && y != END_CHAR && x == y) return 0;
  w->diff = (int)(signed char)x - (int)(signed char)y;
  return 1;
}

static __always_inline int vexa_strcmp_loop(const char* a, const char* b) {
  struct strcmp_walk w = {.a = a, .b = b, .diff = 0};
  bpf_loop(VEXA_STRCMP_MAX + 1, strcmp_step, &w, 0);
  return w.diff;
}

/* strncmp: 0 when `a` and `b` agree over `len` characters or end together. */
static __always_inline int vexa_strncmp(const char* a, const char* b, int len) {
  for (int i = 0; i < len && i < MAX_STRING_SIZE; i++) {
    if (a[i] == END_CHAR && b[i] == END_CHAR) return 0;
    if (a[i] != b[i]) return 1;
  }
  return 0;
}

/*
 * Equality of a text with a constant (including its NUL): the same answer
 * as vexa_strcmp(text, lit) == 0 for constants shorter than 128
 * characters, unrolled.
 */
#define VEXA_TEXT_EQ(text, lit) VEXA_TEXT_SAME_N(text, lit, sizeof(lit))

/* Prefix test against a constant: strncmp(lit, text, sizeof(lit) - 1) == 0. */
#define VEXA_TEXT_HAS_PREFIX(text, lit) VEXA_TEXT_SAME_N(text, lit, sizeof(lit) - 1)

/* Whether the first `n` characters of `text` and of the constant `lit` agree (n constant, unrolled). */
#define VEXA_TEXT_SAME_N(text, lit, n)                            \
  ({                                                              \
    const char* __t = (const char*)(text);                        \
    bool __eq = true;                                             \
    _Pragma("unroll") for (int __i = 0; __i < (int)(n); __i++) {  \
      if (__t[__i] != (lit)[__i]) {                               \
        __eq = false;                                             \
        break;                                                    \
      }                                                           \
    }                                                             \
    __eq;                                                         \
  })

/*
 * match_path(rule, path) for a constant rule: `path` is the rule itself or
 * a path below it (the rule followed by "/"). Every position is compared,
 * the separators included, so "/opt_Vexa_bin_VexaMain" is not the agent.
 */
#define VEXA_MATCH_PATH(lit, text)                                 \
  ({                                                               \
    const char* __mp = (const char*)(text);                        \
    bool __ok = VEXA_TEXT_HAS_PREFIX(__mp, lit);                   \
    char __c = __mp[sizeof(lit) - 1];                              \
    __ok && (__c == END_CHAR || __c == SPLIT_CHAR) ? MATCH_OK : 0; \
  })

/* bounded_strlen: index of the first NUL, at most 255. */
static __always_inline int bounded_strlen(const char* s) {
  int i = 0;
  for (; i < MAX_STRING_SIZE - 1; i++) {
    if (s[i] == END_CHAR) break;
  }
  return i;
}

/* get_task_ppid: the pid (thread id) of the task's `parent`. */
static __always_inline __u32 get_task_ppid(struct task_struct* task) { return (__u32)BPF_CORE_READ(task, parent, pid); }

/*
 * Reserves, fills and submits one event record in `ring` for the current
 * task. A record that cannot be reserved is counted in rb_drops and noted
 * in the trace log; the caller's decision does not depend on it.
 */
static __always_inline void vexa_send_event(void* ring, __u32 module, __u32 event, const char* subject,
                                            const char* object, __u32 decision) {
  sec_event_t* ev = bpf_ringbuf_reserve(ring, sizeof(*ev), 0);
  if (!ev) {
    vexa_count_drop();
    vexa_trace(VEXA_TRACE_EVENTS, "file_protect: ringbuf apply for space failed,exit");
    return;
  }
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  ev->pid = vexa_current_tgid();
  ev->ppid = get_task_ppid(task);
  ev->uid = (__u32)bpf_get_current_uid_gid();
  ev->module_id = module;
  ev->event_id = event;
  vexa_copy256(ev->source, subject);
  vexa_copy256(ev->path, object);
  bpf_get_current_comm(ev->comm, sizeof(ev->comm));
  ev->decision = decision;
  bpf_ringbuf_submit(ev, 0);
}

#endif /* VEXA_BPF_VEXA_PATH_BPF_H */
