// The runtime enforcer front: between the daemon and the kernel side. It
// registers the protection modules, makes sure the security file system is
// mounted and the kernel runs the BPF LSM, has the BPF enforcer load and
// attach the kernel programs, seeds the process table, starts the event
// readers, and is the one door through which stored policies reach a
// module's kernel rules. Without the BPF LSM there is no front; the modules
// are registered all the same, so policies are still parsed, stored and
// cached.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "enforcer/bpflsm/bpf_enforcer.h"
#include "log/reporter.h"
#include "module/module.h"
#include "module/processtree/process_tree.h"
#include "types/policy.h"

namespace vexa {

class Feeder;

struct RuntimeEnforcerOptions {
  bool EnableFileProtect = false;
  bool EnableRansomWareProtect = false;
  std::string HostDefaultFilePosture;
  std::string securityFs = paths::kSecurityFs;
  std::string lsmList = paths::kLsmList;
  std::string baitPathsFile = paths::kBaitPathsFile;
};

// Fills `modules`: "access_control" always, "ransomware" when switched on;
// with ransomware off, deletes the decoys an earlier run listed.
void RegisterModules(ModuleTable& modules, Reporter& logger, const RuntimeEnforcerOptions& options);

// Whether the kernel's LSM list (the text of the lsm file) names "bpf".
bool LsmListHasBpf(std::string_view list);

class RuntimeEnforcer {
 public:
  ~RuntimeEnforcer();
  RuntimeEnforcer(const RuntimeEnforcer&) = delete;
  RuntimeEnforcer& operator=(const RuntimeEnforcer&) = delete;

  // Brings the kernel side up with `modules` (already registered); none when
  // the kernel has no BPF LSM or the programs cannot be loaded (reported
  // through `logger`). `logger` and `modules` must outlive the front.
  static std::unique_ptr<RuntimeEnforcer> NewRuntimeEnforcer(const std::string& pinRoot, Feeder& logger,
                                                             const ModuleTable& modules,
                                                             RuntimeEnforcerOptions options);

  // Hands one module's whole list to its UpdateRules.
  Result<void> UpdateHostSecurityPolicies(std::string_view module, const std::vector<PolicyObject>& policies);

  // Stops the event readers, then detaches and closes the kernel side.
  Result<void> DestroyRuntimeEnforcer();

  Reporter& Logger;
  std::string EnforcerType;
  std::unique_ptr<bpflsm::BPFEnforcer> BpfEnforcer;

 private:
  RuntimeEnforcer(Feeder& logger, const ModuleTable& modules, RuntimeEnforcerOptions options);

  Feeder& feeder_;
  const ModuleTable& modules_;
  RuntimeEnforcerOptions options_;
  std::unique_ptr<processtree::ProcessEventReader> processEvents_;
  bool destroyed_ = false;
};

}  // namespace vexa
