/* SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause) */
/*
 * Common part of the three kernel objects: includes, the maps every object
 * declares (each load makes its own instances; none of them is pinned) and
 * small helpers.
 */
#ifndef VEXA_BPF_VEXA_COMMON_BPF_H
#define VEXA_BPF_VEXA_COMMON_BPF_H

// clang-format off
/* vmlinux.h first: the libbpf headers and the records use its types. */
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include "vexa_records.h"
// clang-format on

/* 32 KiB scratch slots of the process-tracking probes. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, BUFS_ENTRIES);
  __type(key, __u32);
  __type(value, buf_t);
} bufs SEC(".maps");

/* Per-CPU scratch of the remembered script argument. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, SCRIPT_FILES_ENTRIES);
  __type(key, __u32);
  __type(value, script_file_t);
} script_files SEC(".maps");

/* Script argument remembered per shell process until it opens the script. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, SCRIPT_FILES_MAP_MAX_ENTRIES);
  __type(key, __u32);
  __type(value, script_file_t);
} script_files_map SEC(".maps");

/* Per-CPU process-table entries under construction. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, PROC_POOLS_ENTRIES);
  __type(key, __u32);
  __type(value, proc_value);
} proc_pools SEC(".maps");

/*
 * Records that a ring buffer of this object could not take (the reservation
 * failed), per processor; user space sums the processors' counts.
 */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, RB_DROPS_ENTRIES);
  __type(key, __u32);
  __type(value, __u64);
} rb_drops SEC(".maps");

/* Scratch slot roles. */

/* bufk (file object: the attribute check; the file and signal decisions use fctx_scratch) */
#define BUFK_ZERO 0    /* never written: an all-zero key */
#define BUFK_SUBJECT 3 /* subject path */
#define BUFK_TRUST 4   /* the object's path */
/* bufs */
#define BUFS_NAME 1
#define BUFS_MOUNT_SOURCE 2 /* the file object's mount source (see file_mount) */
#define BUFS_REAL_WALK 3    /* the file object's name walk across mounts (see vexa_mount_names_clear) */
#define BUFS_OPEN_PATH 4
/* script_files */
#define SCRIPT_FILES_SLOT 1
/* proc_pools */
#define PROC_POOLS_TRUST 0 /* entry being written back by the trust check */
#define PROC_POOLS_PROBE 1 /* entry being built by the probes */
#define PROC_POOLS_TAINT 2 /* entry being marked tainted */
/* bufk_wc */
#define BUFK_WC_ZERO 0
#define BUFK_WC_PATHS 1
#define BUFK_WC_LOOKUP 2
#define BUFK_WC_CREATE 3

#ifndef VEXA_TRACE_LEVEL_DEFAULT
#define VEXA_TRACE_LEVEL_DEFAULT VEXA_TRACE_EVENTS
#endif
/* Set by the loader before load; the verifier drops the lines it switches off. */
const volatile __u32 vexa_trace_level = VEXA_TRACE_LEVEL_DEFAULT;

#define vexa_trace(level, fmt, ...)                                  \
  do {                                                               \
    if (vexa_trace_level >= (level)) bpf_printk(fmt, ##__VA_ARGS__); \
  } while (0)

#define VEXA_LICENSE char LICENSE[] SEC("license") = "Dual BSD/GPL"

static __always_inline void* vexa_slot(void* map, __u32 index) { return bpf_map_lookup_elem(map, &index); }

/*
 * Keys and slots are 8-byte aligned map memory: clear and copy them a word
 * at a time (the compiler only knows them as byte arrays).
 */
static __always_inline void vexa_zero256(void* dst) {
  __u64* d = dst;
#pragma unroll
  for (int i = 0; i < 32; i++) d[i] = 0;
}

/* The first `n` (under eight) characters of a little-endian word, the rest cleared. */
static __always_inline __u64 vexa_low_bytes(__u64 word, __u32 n) { return word & ((1ULL << (n * 8)) - 1); }

static __always_inline void vexa_copy256(void* dst, const void* src) {
  __u64* d = dst;
  const __u64* s = src;
#pragma unroll
  for (int i = 0; i < 32; i++) d[i] = s[i];
}

/* Masks a value in its register right before use, so the verifier sees the bound. */
static __always_inline __u64 vexa_mask255(__u64 v) {
  asm volatile("%0 &= 255" : "+r"(v));
  return v;
}

/*
 * Loops whose first steps run inline. A bpf_loop step is a helper call and
 * an indirect call, which costs more than the step itself on the walks of
 * every file operation, and most walks end within a few steps.
 *
 * VEXA_LOOP_STEPS(name, step, inline_n) defines `name`, the loop callback
 * for the steps after the first `inline_n`: it calls the always-inline
 * `step(index, data)` with the loop's index shifted by `inline_n`.
 * VEXA_LOOP(max, inline_n, step, name, data) then runs `step` for index 0,
 * 1, ... inline, and the rest up to `max` through bpf_loop, until a step
 * returns nonzero.
 */
#define VEXA_LOOP_STEPS(name, step, inline_n) \
  static long name(__u32 index, void* data) { return step(index + (inline_n), data); }

/* The first `inline_n` steps on `data`, inline; `ended` is set when one returns nonzero. */
#define VEXA_LOOP_INLINE(inline_n, step, data, ended)                \
  _Pragma("unroll") for (__u32 __i = 0; __i < (inline_n); __i++) { \
    if (step(__i, data)) {                                           \
      (ended) = true;                                                \
      break;                                                         \
    }                                                                \
  }

#define VEXA_LOOP(max, inline_n, step, name, data)             \
  do {                                                         \
    bool __ended = false;                                      \
    VEXA_LOOP_INLINE(inline_n, step, data, __ended);           \
    if (!__ended) bpf_loop((max) - (inline_n), name, data, 0); \
  } while (0)

/*
 * The same for a walk whose state is the local struct `st`: the inline
 * steps work on `st` itself, whose address never leaves the program, so
 * the compiler can keep its fields in registers instead of storing them at
 * every step; a copy goes to bpf_loop only when the walk goes on there,
 * and comes back into `st`.
 */
#define VEXA_LOOP_LOCAL(max, inline_n, step, name, st)           \
  do {                                                           \
    bool __ended = false;                                        \
    VEXA_LOOP_INLINE(inline_n, step, &(st), __ended);            \
    if (!__ended) {                                              \
      __typeof__(st) __far = (st);                               \
      bpf_loop((max) - (inline_n), name, &__far, 0);             \
      (st) = __far;                                              \
    }                                                            \
  } while (0)

/*
 * Counts one record lost to a full ring buffer. Another program may run on
 * this processor in between (a hook inside a hook), so the add is atomic.
 */
static __always_inline void vexa_count_drop(void) {
  __u32 key = RB_DROPS_KEY;
  __u64* drops = bpf_map_lookup_elem(&rb_drops, &key);
  if (drops) __sync_fetch_and_add(drops, 1);
}

static __always_inline __u32 vexa_current_tgid(void) { return (__u32)(bpf_get_current_pid_tgid() >> 32); }

#endif /* VEXA_BPF_VEXA_COMMON_BPF_H */
