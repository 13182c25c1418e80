/* SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause) */
/*
 * Common part of the three kernel objects: includes, the maps every object
 * declares (each load makes its own instances; none of them is pinned) and
 * small helpers.
 */
#ifndef VEXA_BPF_VEXA_COMMON_BPF_H
#define VEXA_BPF_VEXA_COMMON_BPF_H

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "vexa_records.h"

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

#define VEXA_LICENSE char LICENSE[] SEC("license") = "Dual BSD/GPL"

static __always_inline void *vexa_slot(void *map, __u32 index)
{
    return bpf_map_lookup_elem(map, &index);
}

static __always_inline __u32 vexa_current_tgid(void)
{
    return (__u32)(bpf_get_current_pid_tgid() >> 32);
}

static __always_inline __u32 vexa_current_tid(void)
{
    return (__u32)bpf_get_current_pid_tgid();
}

#endif /* VEXA_BPF_VEXA_COMMON_BPF_H */
