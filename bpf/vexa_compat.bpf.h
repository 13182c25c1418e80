/* SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause) */
/*
 * Differences between the kernels the programs run on, one block per
 * change. Each block names the kernels it covers and is chosen at load
 * time from the running kernel's BTF (CO-RE field existence checks), never
 * from a version number. The structures below are "flavours": the part
 * after "___" is ignored when libbpf matches them against the kernel's
 * types, so each describes only the fields one layout has.
 *
 * Hook signature changes are handled by program variants instead (see
 * vexa_records.h: file_setattr / file_setattr_idmap).
 */
#ifndef VEXA_BPF_VEXA_COMPAT_BPF_H
#define VEXA_BPF_VEXA_COMPAT_BPF_H

#include "vexa_common.bpf.h"

/*
 * Mounts of a superblock.
 * 6.1 and 6.12: super_block.s_mounts is a list_head that chains the
 * superblock's mounts through mount.mnt_instance.
 * Later kernels (6.18 has it): super_block.s_mounts points to the first
 * mount and mount.mnt_next_for_sb to the next one.
 */
struct super_block___vexa_list {
  struct list_head s_mounts;
} __attribute__((preserve_access_index));

struct mount___vexa_list {
  struct list_head mnt_instance;
} __attribute__((preserve_access_index));

struct super_block___vexa_chain {
  struct mount* s_mounts;
} __attribute__((preserve_access_index));

struct mount___vexa_chain {
  struct mount* mnt_next_for_sb;
} __attribute__((preserve_access_index));

static __always_inline bool vexa_sb_mounts_chained(void) {
  return bpf_core_field_exists(struct mount___vexa_chain, mnt_next_for_sb);
}

/* The first mount of `sb`, or NULL. */
static __always_inline struct mount* vexa_sb_first_mount(struct super_block* sb) {
  if (vexa_sb_mounts_chained()) {
    struct super_block___vexa_chain* s = (void*)sb;
    return BPF_CORE_READ(s, s_mounts);
  }
  struct super_block___vexa_list* s = (void*)sb;
  void* head = (char*)sb + bpf_core_field_offset(struct super_block___vexa_list, s_mounts);
  void* node = BPF_CORE_READ(s, s_mounts.next);
  if (!node || node == head) return NULL;
  return (struct mount*)((char*)node - bpf_core_field_offset(struct mount___vexa_list, mnt_instance));
}

/* The mount of `sb` after `m`, or NULL at the end. */
static __always_inline struct mount* vexa_sb_next_mount(struct super_block* sb, struct mount* m) {
  if (vexa_sb_mounts_chained()) {
    struct mount___vexa_chain* c = (void*)m;
    return BPF_CORE_READ(c, mnt_next_for_sb);
  }
  struct mount___vexa_list* l = (void*)m;
  void* head = (char*)sb + bpf_core_field_offset(struct super_block___vexa_list, s_mounts);
  void* node = BPF_CORE_READ(l, mnt_instance.next);
  if (!node || node == head) return NULL;
  return (struct mount*)((char*)node - bpf_core_field_offset(struct mount___vexa_list, mnt_instance));
}

/*
 * A dentry's short name, kept inside the dentry (names longer than the
 * array live outside it).
 * 6.1 and 6.12: dentry.d_iname, an array of DNAME_INLINE_LEN characters.
 * Later kernels (6.14 on): dentry.d_shortname, a union whose `string` is
 * that array.
 * Only the first 32 characters are described; both kernels have at least
 * that many.
 */
#define VEXA_INLINE_NAME_WORDS 4
struct dentry___vexa_iname {
  unsigned char d_iname[VEXA_INLINE_NAME_WORDS * 8];
} __attribute__((preserve_access_index));

struct dentry___vexa_shortname {
  union {
    unsigned char string[VEXA_INLINE_NAME_WORDS * 8];
  } d_shortname;
} __attribute__((preserve_access_index));

/*
 * The address of `d`'s inline name array, derived from the typed pointer
 * `d` (so that the caller can read it directly), or NULL on a layout with
 * neither field.
 */
static __always_inline const unsigned char* vexa_dentry_inline_name(struct dentry* d) {
  if (bpf_core_field_exists(struct dentry___vexa_iname, d_iname)) return ((struct dentry___vexa_iname*)d)->d_iname;
  if (bpf_core_field_exists(struct dentry___vexa_shortname, d_shortname))
    return ((struct dentry___vexa_shortname*)d)->d_shortname.string;
  return NULL;
}

/*
 * Typed reads through kernel pointers that the verifier knows only as
 * numbers: a mount reached from its vfsmount, pointers kept in map slots
 * or read by helpers.
 * 6.2 on: the bpf_rdonly_cast kfunc makes such a number a read-only typed
 * pointer (the verifier turns the call into a move). Loads through it are
 * direct loads that cannot fault, reading 0 at a bad address as a failed
 * helper read does, and cost a fraction of a helper call.
 * 6.1 lacks the kfunc: libbpf leaves the weak symbol's address 0, the
 * verifier drops every branch that tests it, and the reads go through
 * helpers as before.
 */
extern void* bpf_rdonly_cast(const void* obj, __u32 btf_id) __ksym __weak;

#define vexa_typed_reads()                                                                       \
  ({                                                                                             \
    _Static_assert(!__builtin_constant_p(!!bpf_rdonly_cast), "bpf_rdonly_cast must be __weak"); \
    !!bpf_rdonly_cast;                                                                           \
  })

/* `p` as a read-only pointer to `type`; only where vexa_typed_reads(). */
#define vexa_typed(type, p) ((type*)bpf_rdonly_cast((const void*)(p), bpf_core_type_id_kernel(type)))

/*
 * A pointer read through vexa_typed as the plain number that a helper read
 * gives: the difference of two pointers is the one operation on them that
 * the verifier turns into a number, so the code after the read is
 * verified as with helper reads.
 */
#define vexa_untyped(p) ((__typeof__(p))((__u64)(p) - (__u64)vexa_typed(struct mount, 0)))

#endif /* VEXA_BPF_VEXA_COMPAT_BPF_H */
