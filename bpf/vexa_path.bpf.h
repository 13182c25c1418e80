/* SPDX-License-Identifier: (GPL-2.0 OR BSD-2-Clause) */
/* Kernel path and string helpers. */
#ifndef VEXA_BPF_VEXA_PATH_BPF_H
#define VEXA_BPF_VEXA_PATH_BPF_H
#endif
