/* SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause) */
/* Kernel differences between the supported kernels, one block per change. */
#ifndef VEXA_BPF_VEXA_COMPAT_BPF_H
#define VEXA_BPF_VEXA_COMPAT_BPF_H
#endif
