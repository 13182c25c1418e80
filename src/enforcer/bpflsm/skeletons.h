// The generated skeletons of the three kernel objects and one set of
// operations per skeleton type, so that loading code can be written once.
#pragma once

#include <bpf/libbpf.h>

#include "enforcer_file.skel.h"
#include "enforcer_ransomware.skel.h"
#include "system_monitor.skel.h"

namespace vexa::bpflsm {

template <class Skel>
struct SkeletonOps;

#define VEXA_SKELETON_OPS(name)                                                                 \
  template <>                                                                                   \
  struct SkeletonOps<name> {                                                                    \
    static constexpr const char* kName = #name;                                                 \
    static name* Open(const bpf_object_open_opts* opts) { return name##__open_opts(opts); }     \
    static int Load(name* skel) { return name##__load(skel); }                                  \
    static void Destroy(void* skel) { name##__destroy(static_cast<name*>(skel)); }              \
  }

VEXA_SKELETON_OPS(enforcer_file);
VEXA_SKELETON_OPS(enforcer_ransomware);
VEXA_SKELETON_OPS(system_monitor);

#undef VEXA_SKELETON_OPS

}  // namespace vexa::bpflsm
