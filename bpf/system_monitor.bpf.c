// SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause)
/* Monitor object: maps only. User space reads process records from rb. */
#include "vexa_common.bpf.h"

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, RINGBUF_BYTES);
} rb SEC(".maps");

VEXA_LICENSE;
