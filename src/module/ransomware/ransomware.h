// The ransomware protection module, registered as "ransomware": decoy files
// planted in a set of directories, the kernel tables that guard them, the
// reader of decoy hits and the re-planting of missing decoys.
#pragma once

#include <memory>

#include "log/reporter.h"
#include "module/module.h"

namespace vexa {

// Creates the module; reports go to `reporter`, which must outlive it.
std::shared_ptr<Module> NewRansomwareModule(Reporter& reporter);

}  // namespace vexa
