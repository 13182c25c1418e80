// The host policy store: the policies administrators sent, per protection
// module, a copy of each in the cache directory so that they survive a
// restart, and the hand-off of a module's whole list to the enforcer after
// every change.
//
// One event, or the restore, is applied at a time: its list change, the
// hand-off to the enforcer and the cache change complete before the next
// one starts, so the kernel rules and the cache follow the store's order.
// A list that its module cannot apply (a document it rejects, rules that do
// not fit the kernel maps) is refused whole and changes nothing.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "log/reporter.h"
#include "module/module.h"
#include "types/policy.h"

namespace vexa {

struct HostPolicyStoreOptions {
  std::string cacheDir = paths::kPolicyCacheDir;
  bool enableFileProtect = false;
  bool enableRansomWareProtect = false;
};

class HostPolicyStore {
 public:
  // Hands one module's whole list on (to the enforcer front); an error makes
  // the store take the change back.
  using Updater = std::function<Result<void>(std::string_view module, const std::vector<PolicyObject>& policies)>;

  // `modules` and `logger` must outlive the store.
  HostPolicyStore(const ModuleTable& modules, Reporter& logger, HostPolicyStoreOptions options, Updater update);

  // Applies one event: `document` is the request as the client sent it,
  // `event` its envelope as the policy service decoded it.
  PolicyEventResult ParseAndUpdateHostSecurityPolicy(std::string_view document,
                                                     const VexaSecurityPolicyEventBase& event);

  // Reloads the cache directory at start-up and hands every module its list;
  // the file-protection module always gets its list, so the agent's own
  // files are protected also when there is no cache.
  void restoreMorvaneHostPolicies();

  // A copy of the store, taken under the read lock.
  HostPolicyMap GetHostSecurityPolicy() const;

  // Hands one module's current list on.
  Result<void> UpdateHostSecurityPolicies(std::string_view module);

  // The cache file of a policy name, or "" when the name cannot name a file
  // inside the cache directory ("/" or NUL inside, ".", "..").
  std::string CachePath(std::string_view name) const;

 private:
  void backupMorvaneHostPolicy(std::string_view bytes, std::string_view name);
  void removeBackUpPolicy(std::string_view name);

  const ModuleTable& modules_;
  Reporter& logger_;
  HostPolicyStoreOptions options_;
  Updater update_;

  std::mutex applying_;  // one event, or the restore, at a time
  mutable std::shared_mutex HostSecurityPolicyMapLock;
  HostPolicyMap HostSecurityPolicyMap;
};

}  // namespace vexa
