#include "module/ransomware/ransomware.h"

#include <sys/stat.h>

#include <algorithm>
#include <variant>

#include "common/io.h"
#include "enforcer/bpflsm/bpf_enforcer.h"
#include "enforcer/bpflsm/map_helpers.h"
#include "module/ransomware/decoy_files.h"

namespace vexa {

using namespace ransomware;

namespace {

Reporter& DefaultRunLog() {
  static RunLogReporter runLog;
  return runLog;
}

// Control characters would split the path's line in the cache file (and
// the run log); a NUL would make the file another one than the key says.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

RansomwareModule::RansomwareModule(Reporter& reporter, RansomwareOptions options)
    : reporter_(reporter),
      options_(std::move(options)),
      runLog_(options_.RunLog != nullptr ? *options_.RunLog : DefaultRunLog()) {
  ::mkdir((options_.Root + paths::kDecoyHomeDir).c_str(), kDecoyHomeMode);
  baitFileNames_ = ransomware::BaitFileNames(MachineTag(options_.Dmidecode));
  for (const std::string& name : baitFileNames_) runLog_.Debugf("create bait file name:{}", name);
}

RansomwareModule::~RansomwareModule() { StopReceiveLog(); }

Result<PolicyObject> RansomwareModule::GetHostPolicyFromCLIEvent(std::string_view data, std::string& out) {
  auto event = ParseRansomwareHostPolicyEvent(data);
  if (!event) return std::unexpected(event.error());
  out = PolicyJson(event->Object);
  return PolicyObject{std::move(event->Object)};
}

Result<PolicyObject> RansomwareModule::GetHostPolicyFromLocalCacheYaml(std::string_view data) {
  auto policy = ParseRansomwareHostSecurityPolicy(data);
  if (!policy) return std::unexpected(policy.error());
  return PolicyObject{std::move(*policy)};
}

Result<void> RansomwareModule::UpdateRules(std::string_view, const std::vector<PolicyObject>& policies,
                                           const DefaultPosture&, bpflsm::BPFEnforcer& enforcer) {
  return ApplyPolicies(policies, RansomMaps{.WcDecoy = enforcer.WcDecoyFd(),
                                            .WhiteAppRansom = enforcer.WhiteAppRansomFd(),
                                            .RansomBaitName = enforcer.RansomBaitNameFd(),
                                            .WcNameFilter = enforcer.WcNameFilterFd()});
}

Result<void> RansomwareModule::ApplyPolicies(const std::vector<PolicyObject>& policies, const RansomMaps& maps) {
  // One update at a time, and no re-planting walk during one.
  std::lock_guard lock(updateMutex_);
  return applyLocked(policies, maps);
}

Result<void> RansomwareModule::applyLocked(const std::vector<PolicyObject>& policies, const RansomMaps& maps) {
  if (!maps.Loaded()) {
    reporter_.Err("ransomware protection is not loaded in the kernel: no decoy is planted");
    return Fail("the ransomware maps are not loaded");
  }
  writeReleaseTables(maps);
  ::mkdir((options_.Root + paths::kDecoyHomeDir).c_str(), kDecoyHomeMode);
  // The decoys an earlier update (of this run or of an earlier one) planted.
  const std::vector<std::string> listed = ReadBaitList(options_.Root + options_.BaitPathsFile);

  const auto* policy =
      policies.empty() ? nullptr : std::get_if<VexaRansomwareHostSecurityPolicy>(&policies.front());
  if (policy == nullptr || !policy->SwitchOn) {
    sweep(maps, false, {}, listed);
    writeCache({});
    return {};
  }

  decoyValue_ = policy->KillProcess ? kKillValue : kRefuseValue;
  const std::vector<std::string> dirs = decoyDirs(*policy);
  // The names first: every decoy is guarded from the moment it is planted,
  // and those already there stay guarded throughout.
  writeNames(maps);
  std::vector<std::string> planted;
  for (const std::string& dir : dirs) plantIn(dir, maps, planted);
  writeWhiteList(*policy, maps);

  // Until the sweep has run, old and new decoys are both on disk: list them
  // all, so that an update cut short leaves none unlisted.
  std::vector<std::string> both = planted;
  for (const std::string& path : listed) {
    if (!Contains(both, path)) both.push_back(path);
  }
  if (both != listed) writeCache(both);
  sweep(maps, true, planted, listed);
  if (planted != both) writeCache(planted);
  return {};
}

void RansomwareModule::writeReleaseTables(const RansomMaps& maps) {
  auto write = [&](std::string_view path, std::string_view type) -> Result<void> {
    RansomKey key = MakeRansomKey(path, type);
    return bpflsm::MapUpdate(maps.WhiteAppRansom, &key, &kReleaseValue);
  };
  for (const char* app : kCreateReleaseApps) {
    if (auto r = write(app, kTypeCreateRelease); !r) runLog_.Warnf("更新创建文件放过程序路径：{}", r.error().message);
  }
  for (const std::string& name : baitFileNames_) {
    for (const char* suffix : kSwapFileSuffixes) {
      if (auto r = write(name + suffix, kTypeSwapFile); !r) runLog_.Warnf("更新诱饵交换文件名：{}", r.error().message);
    }
  }
  for (const char* app : kFileOpenReleaseApps) {
    if (auto r = write(app, kTypeFileOpenRelease); !r) runLog_.Warnf("更新创建文件放过程序路径：{}", r.error().message);
  }
  for (uint32_t i = 0; i < baitFileNames_.size(); ++i) {
    const uint32_t index = i + 1;
    const std::string bait = baitFileNames_[i] + ".";
    RansomKey value = MakeRansomKey(bait, kTypeName);
    if (auto r = bpflsm::MapUpdate(maps.RansomBaitName, &index, &value); !r) {
      runLog_.Warnf("为创建文件事件添加勒索诱饵文件名失败 : {},{}", bait, r.error().message);
    }
  }
}

std::vector<std::string> RansomwareModule::decoyDirs(const VexaRansomwareHostSecurityPolicy& policy) {
  // The /home walk first, so that its records come before any planting.
  std::vector<std::string> homes = HomeDirs(options_.Root + paths::kHomeRoot, runLog_);
  std::vector<std::string> dirs;
  for (const char* dir : kDefaultBaitDirs) dirs.push_back(options_.Root + dir);
  const std::size_t count = std::min(policy.DecoyFileDir.size(), kMaxPolicyEntries);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& dir = policy.DecoyFileDir[i].Dir;
    // An empty entry would put decoys at the root; a relative one would
    // depend on the agent's working directory.
    if (dir.empty()) continue;
    if (dir.front() != '/') {
      runLog_.Warnf("decoy directory {} skipped: not an absolute path", LogSafe(dir));
      continue;
    }
    dirs.push_back(options_.Root + dir);
  }
  dirs.insert(dirs.end(), homes.begin(), homes.end());
  return dirs;
}

void RansomwareModule::plantIn(const std::string& dir, const RansomMaps& maps, std::vector<std::string>& planted) {
  for (const std::string& name : baitFileNames_) {
    const std::string path = DecoyPath(dir, name);
    // A key holds 256 bytes: a longer path would be recorded, swept and
    // re-planted as another file.
    if (path.size() > bpflsm::kMaxStringSize) {
      runLog_.Warnf("decoy {} skipped: longer than {} bytes", LogSafe(path), bpflsm::kMaxStringSize);
      continue;
    }
    if (HasControl(path)) {
      runLog_.Warnf("decoy {} skipped: control characters in its path", LogSafe(path));
      continue;
    }
    if (Contains(planted, path)) continue;  // a directory listed twice
    auto filled = FillContent(path, runLog_);
    if (!filled) continue;
    if (!filled->ModeChanged) runLog_.Warnf("chmod err : {}", path);
    RansomKey key = MakeRansomKey(path, kTypeDecoy);
    if (auto r = bpflsm::MapUpdate(maps.WcDecoy, &key, &kFreshEntryValue); !r) {
      runLog_.Warnf("诱饵路径： {}", path);
      runLog_.Warnf("更新诱饵map失败： {}", r.error().message);
    }
    planted.push_back(path);
  }
}

void RansomwareModule::writeWhiteList(const VexaRansomwareHostSecurityPolicy& policy, const RansomMaps& maps) {
  auto write = [&](std::string_view path) {
    RansomKey key = MakeRansomKey(path, kTypeWhite);
    if (auto r = bpflsm::MapUpdate(maps.WcDecoy, &key, &kFreshEntryValue); !r) {
      runLog_.Warnf("更新白名单失败： {}", r.error().message);
    }
  };
  const std::size_t count = std::min(policy.WhiteList.size(), kMaxPolicyEntries);
  for (std::size_t i = 0; i < count; ++i) {
    if (!policy.WhiteList[i].Path.empty()) write(policy.WhiteList[i].Path);
  }
  for (const char* path : kBuiltinRansomWhiteList) write(path);
}

void RansomwareModule::writeNames(const RansomMaps& maps) {
  // The kernel looks a name up only when its filter bit is set; the bait
  // names (written with the release entries) are the decoy names and a ".".
  decltype(baitFileNames_) baits;
  for (std::size_t i = 0; i < baits.size(); ++i) baits[i] = baitFileNames_[i] + ".";
  if (auto r = bpflsm::AddNameFilterBits(maps.WcNameFilter, baitFileNames_, baits); !r) {
    runLog_.Warnf("decoy name filter not updated, the decoys may go unprotected: {}", r.error().message);
  }
  for (const std::string& name : baitFileNames_) {
    RansomKey key = MakeRansomKey(name, kTypeName);
    if (auto r = bpflsm::MapUpdate(maps.WcDecoy, &key, &decoyValue_); !r) {
      runLog_.Warnf("添加勒索诱饵文件策略失败 : {},{}", name, r.error().message);
    }
  }
}

void RansomwareModule::sweep(const RansomMaps& maps, bool keepNames, const std::vector<std::string>& planted,
                             const std::vector<std::string>& listed) {
  // The failure record of deleting a stale entry, by type; null: not swept.
  auto failureOf = [](std::string_view type) -> const char* {
    if (type == kTypeDecoy) return "删除诱饵防护策略失败 : {},{}";
    if (type == kTypeWhite) return "删除白名单策略失败 : {},{}";
    if (type == kTypeHostUsrDir) return "删除home主目录策略失败 : {},{}";
    if (type == kTypeName) return "删除勒索文件名称失败 : {},{}";
    if (type == kTypeHomeName) return "删除/home下勒索文件名称失败 : {},{}";
    return nullptr;
  };

  // Decoy files to remove: those of the stale entries, then those the
  // cache file lists that this update did not plant (an earlier run's).
  std::vector<std::string> removals;

  auto entries = ListRansomEntries(maps.WcDecoy);
  if (!entries) runLog_.Warnf("walking wc_decoy failed: {}", entries.error().message);
  for (const RansomEntry& entry : entries ? *entries : std::vector<RansomEntry>{}) {
    if (entry.Value == kFreshEntryValue) continue;
    const std::string_view type = bpflsm::KeyText(entry.Key.Type);
    const std::string path(bpflsm::KeyText(entry.Key.Path));
    if (type == kTypeName && keepNames &&
        std::find(baitFileNames_.begin(), baitFileNames_.end(), path) != baitFileNames_.end()) {
      continue;
    }
    const char* failure = failureOf(type);
    if (failure == nullptr) continue;
    auto deleted = bpflsm::MapDelete(maps.WcDecoy, &entry.Key);
    if (!deleted) {
      runLog_.Warn(fmt::format(fmt::runtime(failure), path, deleted.error().message));
      continue;
    }
    if (type == kTypeDecoy) removals.push_back(path);
  }
  for (const std::string& path : listed) {
    if (!Contains(removals, path)) removals.push_back(path);
  }

  for (const std::string& path : removals) {
    // A decoy planted now whose entry could not be refreshed stays.
    if (Contains(planted, path)) continue;
    auto removed = RemoveDecoy(path);
    if (!removed) {
      runLog_.Printf("文件：{}删除失败,{}", path, removed.error().message);
    } else if (*removed) {
      runLog_.Debugf("文件：{}删除成功", path);
    }  // else it was gone already
  }

  // Promote what this update wrote.
  entries = ListRansomEntries(maps.WcDecoy);
  if (!entries) {
    runLog_.Warnf("walking wc_decoy failed: {}", entries.error().message);
    return;
  }
  for (const RansomEntry& entry : *entries) {
    if (entry.Value != kFreshEntryValue) continue;
    if (auto r = bpflsm::MapUpdate(maps.WcDecoy, &entry.Key, &decoyValue_, BPF_EXIST); !r) {
      runLog_.Warnf("更新诱饵策略失败 : {},{}", bpflsm::KeyText(entry.Key.Path), r.error().message);
    }
  }
}

void RansomwareModule::writeCache(const std::vector<std::string>& paths) {
  const std::string file = options_.Root + options_.BaitPathsFile;
  if (auto r = WriteBaitList(file, paths); !r) {
    reporter_.Printf("create baitFilePath cache file({})error:{} ", file, r.error().message);
  }
}

std::shared_ptr<Module> NewRansomwareModule(Reporter& reporter) { return NewRansomwareModule(reporter, {}); }

std::shared_ptr<Module> NewRansomwareModule(Reporter& reporter, RansomwareOptions options) {
  return std::make_shared<RansomwareModule>(reporter, std::move(options));
}

}  // namespace vexa
