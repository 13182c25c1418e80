// The protection-module interface and the table of registered modules.
//
// A module turns host policy documents of one kind into kernel map entries
// and the kernel's events of that kind into security logs. The policy store
// parses documents with it; the runtime enforcer front starts its event
// reader and hands it the stored policies.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "log/reporter.h"
#include "types/policy.h"
#include "types/seclog.h"

namespace vexa {

namespace bpflsm {
class BPFEnforcer;
}

// The host default posture handed to UpdateRules (read by no module).
struct DefaultPosture {
  std::string FileAction;
  std::string NetworkAction;
  std::string CapabilitiesAction;
};

class Module {
 public:
  virtual ~Module() = default;

  // Parses a whole event document, applies the module's defaults, and sets
  // `out` to the object's canonical JSON text (the cached form). On a parse
  // error `out` is left alone.
  virtual Result<PolicyObject> GetHostPolicyFromCLIEvent(std::string_view data, std::string& out) = 0;
  // Parses a bare cached object; no defaults are applied.
  virtual Result<PolicyObject> GetHostPolicyFromLocalCacheYaml(std::string_view data) = 0;

  // Whether `policies`, as the module's whole list, can be applied: checked
  // before the store changes anything, so that a list that cannot fit the
  // kernel maps is refused whole. The error names the limit.
  virtual Result<void> CheckRules(const std::vector<PolicyObject>& policies) {
    (void)policies;
    return {};
  }
  // Makes the kernel maps reflect `policies`, the module's current list.
  // `kind` is always "host"; `posture` is read by no module. Failures are
  // reported through the module's reporter and returned.
  virtual Result<void> UpdateRules(std::string_view kind, const std::vector<PolicyObject>& policies,
                                   const DefaultPosture& posture, bpflsm::BPFEnforcer& enforcer) = 0;

  // Starts the module's event reader on the ring buffer `ringFd` (threads
  // owned by the module) and returns; events go to `sink`, messages to
  // `reporter`. An error when the ring buffer cannot be read.
  virtual Result<void> ReceiveLog(int ringFd, bpflsm::BPFEnforcer& enforcer, Reporter& reporter,
                                  SecLogSink& sink) = 0;
  // Stops the event reader, writing what it has already read. Safe to call
  // when it never started.
  virtual void StopReceiveLog() = 0;
};

// Modules by name. Filled once at start-up under the lock, read afterwards.
class ModuleTable {
 public:
  void Register(std::string name, std::shared_ptr<Module> module) {
    std::unique_lock lock(ModuleTableLock);
    modules_[std::move(name)] = std::move(module);
  }
  // The module registered under `name`, or null.
  Module* Find(std::string_view name) const {
    auto it = modules_.find(name);
    return it == modules_.end() ? nullptr : it->second.get();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, module] : modules_) names.push_back(name);
    return names;
  }

  std::shared_mutex ModuleTableLock;

 private:
  std::map<std::string, std::shared_ptr<Module>, std::less<>> modules_;
};

}  // namespace vexa
