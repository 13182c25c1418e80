/*
 * Turns policy events into one list per module, hands each changed list to the updater, and
 * mirrors accepted policies as files that are read back at start-up. An event passes through
 * parsing, a trial list, the module's rule check, the map, the updater and last the cache. A
 * refusal before the map is written leaves nothing to undo; one by the updater brings the earlier
 * list back and skips the cache. applying_ is taken before the map lock and spans these steps,
 * while the map lock is released before the updater runs, so readers need not wait for it.
 */
#include "core/host_policy_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/common.h"
#include "common/io.h"
#include "log/runlog.h"

namespace vexa {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::string& NameOf(const PolicyObject& policy) { return PolicyHeader(policy).Name; }

// The list after an event; `replacedName` is set when an ADDED event
// replaces a first policy of another name.
std::vector<PolicyObject> Apply(const std::vector<PolicyObject>& list, std::string_view type, std::string_view name,
                                const PolicyObject& object, std::string* replacedName) {
  // Works on a copy, so the caller still has the old list for a rollback. ADDED fills the first
  // slot: [A] plus B gives [B] with replacedName A, while [A] plus a new A gives [A] and leaves
  // replacedName empty. MODIFIED and DELETED with an unknown name return the list unchanged.
  std::vector<PolicyObject> next = list;
  if (type == kEventAdded) {
    if (next.empty()) {
      next.push_back(object);
    } else {
      // The name is copied out before the next line overwrites the object that holds it.
      if (NameOf(next.front()) != name) *replacedName = NameOf(next.front());
      next.front() = object;
    }
  } else if (type == kEventModified) {
    auto it = std::find_if(next.begin(), next.end(), [&](const PolicyObject& p) { return NameOf(p) == name; });
    if (it != next.end()) *it = object;
  } else if (type == kEventDeleted) {
    auto it = std::find_if(next.begin(), next.end(), [&](const PolicyObject& p) { return NameOf(p) == name; });
    if (it != next.end()) next.erase(it);
  }
  return next;
}

bool ActsOn(std::string_view type) { return type == kEventAdded || type == kEventModified || type == kEventDeleted; }

}  // namespace

HostPolicyStore::HostPolicyStore(const ModuleTable& modules, Reporter& logger, HostPolicyStoreOptions options,
                                 Updater update)
    : modules_(modules), logger_(logger), options_(std::move(options)), update_(std::move(update)) {}

std::string HostPolicyStore::CachePath(std::string_view name) const {
  // "web" becomes "web.yaml" in the cache directory. A slash could lead out of that directory, and
  // a NUL would cut the path short in the C calls that receive it, so another file would be hit.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return "";
  }
  return options_.cacheDir + "/" + std::string(name) + ".yaml";
}

HostPolicyMap HostPolicyStore::GetHostSecurityPolicy() const {
  std::shared_lock lock(HostSecurityPolicyMapLock);
  return HostSecurityPolicyMap;
}

Result<void> HostPolicyStore::UpdateHostSecurityPolicies(std::string_view module) {
  std::vector<PolicyObject> list;
  {
    // The list is copied so that the updater runs without this lock. applying_ is not taken here,
    // because the event and restore paths call this while holding it. A module without a key hands
    // on an empty list.
    std::shared_lock lock(HostSecurityPolicyMapLock);
    if (auto it = HostSecurityPolicyMap.find(module); it != HostSecurityPolicyMap.end()) list = it->second;
  }
  // A store built without an updater counts each hand-off as a success.
  return update_ ? update_(module, list) : Result<void>{};
}

PolicyEventResult HostPolicyStore::ParseAndUpdateHostSecurityPolicy(std::string_view document,
                                                                    const VexaSecurityPolicyEventBase& event) {
  using Outcome = PolicyEventResult::Outcome;
  const std::string& moduleName = event.Object.Module;
  Module* module = modules_.Find(moduleName);
  if (module == nullptr) {
    runlog::Debugf("No module {} for the host policy {}", LogSafe(moduleName), LogSafe(event.Object.Name));
    return {Outcome::kIgnored, ""};
  }
  std::string cacheBytes;
  auto object = module->GetHostPolicyFromCLIEvent(document, cacheBytes);
  if (!object) return {Outcome::kRejected, object.error().message};

  // Parsing needs no store state and stays outside the lock. From here on no other event may come
  // between, or the rollback to `before` would wipe out that event's change.
  std::lock_guard applying(applying_);
  const std::string& name = event.Object.Name;
  std::vector<PolicyObject> before;
  // Tells a module with an empty list from one without a key, so that a rollback can bring back
  // exactly the earlier state.
  bool known = false;
  {
    std::shared_lock lock(HostSecurityPolicyMapLock);
    if (auto it = HostSecurityPolicyMap.find(moduleName); it != HostSecurityPolicyMap.end()) {
      before = it->second;
      known = true;
    }
  }
  std::string replacedName;
  std::vector<PolicyObject> after = Apply(before, event.Type, name, *object, &replacedName);
  if (ActsOn(event.Type)) {
    if (auto fits = module->CheckRules(after); !fits) return {Outcome::kRejected, fits.error().message};
  }

  {
    std::unique_lock lock(HostSecurityPolicyMapLock);
    // A module's key comes into being with its first stored policy.
    if (known || !after.empty()) HostSecurityPolicyMap[moduleName] = after;
  }
  if (!replacedName.empty()) {
    runlog::Debugf("添加策略名与当前策略不一致，删除当前策略：{}新策略:{}", LogSafe(replacedName), LogSafe(name));
  }
  logger_.Printf("Detected a Host Security Policy ({}/{})", LogSafe(Lower(event.Type)), LogSafe(name));

  if (auto updated = UpdateHostSecurityPolicies(moduleName); !updated) {
    // The kernel could not take the new list: go back to the old one.
    {
      std::unique_lock lock(HostSecurityPolicyMapLock);
      if (known) {
        HostSecurityPolicyMap[moduleName] = before;
      } else {
        HostSecurityPolicyMap.erase(moduleName);
      }
    }
    (void)UpdateHostSecurityPolicies(moduleName);
    // The cache has not been touched yet, so it needs no rollback. The error returned is that of
    // the first hand-off; the result of the second is dropped.
    return {Outcome::kRejected, fmt::format("its rules could not be applied: {}", updated.error().message)};
  }

  // Files change only after the updater accepted the list, so a refused policy does not come back
  // at the next start. The replaced policy's file must go too, or both would be loaded then.
  if (!replacedName.empty()) removeBackUpPolicy(replacedName);
  if (event.Type == kEventAdded || event.Type == kEventModified) {
    backupMorvaneHostPolicy(cacheBytes, name);
  } else if (event.Type == kEventDeleted) {
    removeBackUpPolicy(name);
  }
  return {Outcome::kApplied, ""};
}

void HostPolicyStore::backupMorvaneHostPolicy(std::string_view bytes, std::string_view name) {
  std::error_code ec;
  std::filesystem::create_directories(options_.cacheDir, ec);
  if (ec || ::chmod(options_.cacheDir.c_str(), 0700) != 0) {
    // A failed chmod is tolerated as long as the directory is there.
    if (!std::filesystem::is_directory(options_.cacheDir)) {
      runlog::Warnf("Dir creation failed for [{}]", options_.cacheDir);
      return;
    }
  }
  const std::string path = CachePath(name);
  if (path.empty()) {
    runlog::Warnf("The policy {} is applied but not cached: its name cannot name a file", LogSafe(name));
    return;
  }
  if (auto written = ReplaceFile(bytes, path, {.mode = 0666, .durable = true}); !written) {
    logger_.Errf("The policy {} is applied but not cached: {}", LogSafe(name), written.error().message);
  }
}

void HostPolicyStore::removeBackUpPolicy(std::string_view name) {
  const std::string path = CachePath(name);
  if (path.empty()) return;
  struct stat st {};
  // lstat looks at the entry itself, as unlink does, so a link with a missing target is still
  // found and removed.
  if (::lstat(path.c_str(), &st) != 0) {
    runlog::Printf("Backup policy [{}] not exist", path);
    return;
  }
  if (::unlink(path.c_str()) != 0) runlog::Errf("unable to delete file:{} err={}", path, std::strerror(errno));
}

void HostPolicyStore::restoreMorvaneHostPolicies() {
  std::lock_guard applying(applying_);
  // Run on every way out, so file protection gets its list even when it is empty. The updater is
  // called once after loading, not once per file.
  auto finish = [&](bool any) {
    if (any && options_.enableRansomWareProtect) (void)UpdateHostSecurityPolicies(kRansomwareModuleName);
    (void)UpdateHostSecurityPolicies(kFileProtectModuleName);
  };

  struct stat st {};
  if (::stat(options_.cacheDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    runlog::Warn("Policies dir not found for restoration");
    finish(false);
    return;
  }
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(options_.cacheDir.c_str());
    if (dir == nullptr) {
      runlog::Errf("Reading policies dir has error:{}", std::strerror(errno));
      finish(false);
      return;
    }
    while (dirent* entry = ::readdir(dir)) {
      std::string_view n = entry->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(dir);
  }
  // readdir promises no order; sorting makes the load order, and so which policies are dropped
  // when not all fit, the same at each start.
  std::sort(names.begin(), names.end());

  bool any = false;
  for (const std::string& entryName : names) {
    const std::string path = options_.cacheDir + "/" + entryName;
    if (IsReplaceFileTemporary(entryName)) {
      // A write that a crash interrupted; the file it would have replaced is whole.
      ::unlink(path.c_str());
      continue;
    }
    // Set before the file is read, so even an unusable file counts as found and leads to the
    // ransomware hand-off if that protection is enabled.
    any = true;
    auto bytes = ReadWholeFile(path, {.max_bytes = std::size_t{16} * 1024 * 1024, .regular_only = true});
    if (!bytes) {
      runlog::Errf("Reading policies file has error:{}", bytes.error().message);
      continue;
    }
    auto header = ParseSecurityPolicyBase(*bytes);
    if (!header) continue;
    if (header->Module == kRansomwareModuleName && !options_.enableRansomWareProtect) {
      runlog::Warn("RansomWare module is not loaded,did not load policies");
      continue;
    }
    if (header->Module == kFileProtectModuleName && !options_.enableFileProtect) {
      runlog::Warn("File module is not loaded,did not load policies");
      continue;
    }
    Module* module = modules_.Find(header->Module);
    if (module == nullptr) continue;
    auto object = module->GetHostPolicyFromLocalCacheYaml(*bytes);
    if (!object) {
      runlog::Errf("GetHostPolicyFromLocalCacheYaml has error:{}", object.error().message);
      continue;
    }
    // Held through the check because `list` refers into the map. If [A, B] fits but [A, B, C] does
    // not, pop_back takes off just C. The lock ends with each pass, which finish relies on, since
    // it takes the same lock again.
    std::unique_lock lock(HostSecurityPolicyMapLock);
    auto& list = HostSecurityPolicyMap[header->Module];
    list.push_back(std::move(*object));
    // Cache files written by hand, or by several runs, may together name
    // more than the kernel maps hold: keep what fits.
    if (auto fits = module->CheckRules(list); !fits) {
      runlog::Warnf("The cached policy {} is not restored: {}", LogSafe(entryName), fits.error().message);
      list.pop_back();
    }
  }
  if (!any) runlog::Warn("No policies found for restoration");
  finish(any);
}

}  // namespace vexa
