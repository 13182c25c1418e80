// Shared pieces of the ransomware module tests: a private directory tree
// that stands for the host's root (the module plants there and nowhere
// else), the three kernel maps created on this host, thread-safe captures of
// the reports and security logs, and policy builders.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "enforcer/bpflsm/map_helpers.h"
#include "module/ransomware/decoy_files.h"
#include "module/ransomware/ransomware.h"
#include "support/scratch.h"

namespace vexa::testing {

namespace fs = std::filesystem;

// Keeps reports in memory for later checks. The lock is needed because the module's background
// work may report while the test thread is reading.
class SafeCapture final : public Reporter {
 public:
  void Report(runlog::Level level, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, std::string(text));
  }
  // Returns a copy made under the lock, so the caller can go through it while new reports arrive.
  std::vector<std::pair<runlog::Level, std::string>> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts reports whose level and whole text are equal; each comparison adds 0 or 1.
  std::size_t Count(runlog::Level level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [l, t] : lines_) n += (l == level && t == text);
    return n;
  }
  // Takes no lock itself: Count() does, and locking a std::mutex twice on one thread is undefined.
  bool Has(runlog::Level level, std::string_view text) const { return Count(level, text) > 0; }
  // Records of `level` that begin with `prefix`.
  std::size_t CountPrefix(runlog::Level level, std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [l, t] : lines_) n += (l == level && t.starts_with(prefix));
    return n;
  }
  // Lets a test count only what is reported after this point.
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<runlog::Level, std::string>> lines_;
};

// Keeps each security log together with the module name it was pushed under. The name is copied
// into a string, because a view need not outlive the call.
class CaptureSink final : public SecLogSink {
 public:
  void PushSecLog(const SecLog& log, std::string_view module) override {
    std::lock_guard lock(mutex_);
    logs_.emplace_back(log, std::string(module));
  }
  std::vector<std::pair<SecLog, std::string>> Logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<SecLog, std::string>> logs_;
};

// Waits (up to a generous bound) until `done` holds.
template <class Pred>
bool Eventually(Pred done) {
  // The steady clock does not jump when the system time is set, so the 20 seconds are real ones.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping. A timeout gives false, which the caller has to assert on.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Builds a policy with the given extra decoy directories and white-listed programs. The lists are
// taken by value so that their strings can be moved into the entries.
inline VexaRansomwareHostSecurityPolicy RansomPolicy(bool on, std::vector<std::string> dirs = {},
                                                     std::vector<std::string> white = {}, bool kill = false) {
  VexaRansomwareHostSecurityPolicy policy;
  policy.Name = "decoys";
  policy.Module = "ransomware";
  policy.SwitchOn = on;
  policy.KillProcess = kill;
  for (auto& d : dirs) policy.DecoyFileDir.push_back({std::move(d)});
  for (auto& w : white) policy.WhiteList.push_back({std::move(w)});
  return policy;
}

inline std::string FileText(const std::string& path) { return ReadFile(path); }

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, not at its target. The mask drops the file type and keeps the
  // permission, set-id and sticky bits. A missing file gives 0.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// (type, path) -> value of every entry of a RansomKey map.
using EntryTable = std::map<std::pair<std::string, std::string>, uint32_t>;

// Reads a whole map into a sorted table, so that checks do not depend on the order of the hash
// map. A read error is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value, and gives an empty table.
inline EntryTable EntriesOf(int fd) {
  EntryTable table;
  auto entries = ransomware::ListRansomEntries(fd);
  EXPECT_TRUE(entries) << entries.error().message;
  if (!entries) return table;
  for (const auto& e : *entries) {
    table[{std::string(bpflsm::KeyText(e.Key.Type)), std::string(bpflsm::KeyText(e.Key.Path))}] = e.Value;
  }
  return table;
}

// A private root with some of the host's decoy directories, the agent's
// conf directory and /home; the kernel maps; and a module planting there.
class RansomTree : public ::testing::Test {
 protected:
  // The directories and the maps must be there before a test applies a policy, because the module
  // plants into the first and writes to the second.
  void SetUp() override {
    root_ = tmp_.path().string();
    // The names begin with a slash and are appended as text. Joining them with the path operator /
    // would drop root_ and reach the host's own directories.
    for (const char* dir : {"/usr/bin", "/var/tmp", "/root/.cache", "/opt/Vexa/bin", "/opt/Vexa/conf", "/home"}) {
      fs::create_directories(root_ + dir);
    }
    // The numbers are key size, value size and capacity in entries. wc_decoy has 512-byte keys and
    // 4-byte values, with room for 1024 of them.
    auto wc = bpflsm::CreateMap({BPF_MAP_TYPE_HASH, "wc_decoy", 512, 4, 1024});
    auto white = bpflsm::CreateMap({BPF_MAP_TYPE_HASH, "white_app_ransom", 512, 4, 10});
    auto bait = bpflsm::CreateMap({BPF_MAP_TYPE_HASH, "ransom_bait_name", 4, 512, 2});
    // An array map is indexed by a 4-byte number; this one has a single element, the whole name
    // filter.
    auto filter = bpflsm::CreateMap({BPF_MAP_TYPE_ARRAY, "wc_name_filter", 4, sizeof(ransom_name_filter), 1});
    // All four results are checked before any is dereferenced. A fatal failure in SetUp makes
    // GoogleTest skip the test body.
    ASSERT_TRUE(wc && white && bait && filter) << "map creation needs root";
    wc_ = std::move(*wc);
    white_ = std::move(*white);
    bait_ = std::move(*bait);
    filter_ = std::move(*filter);
    // Borrowed descriptors: the UniqueFd members own them and must stay open for as long as maps_
    // is used.
    maps_ = {.WcDecoy = wc_.get(),
             .WhiteAppRansom = white_.get(),
             .RansomBaitName = bait_.get(),
             .WcNameFilter = filter_.get()};
    module_ = NewModule();
  }

  // The default pause of an hour keeps a second walk out of tests that do not ask for one. The
  // Dmidecode path names a file that SetUp does not create.
  std::unique_ptr<RansomwareModule> NewModule(std::chrono::milliseconds pause = std::chrono::hours(1)) {
    return std::make_unique<RansomwareModule>(
        feeder_, RansomwareOptions{.Root = root_,
                                   .Dmidecode = root_ + "/no-dmidecode",
                                   .ReplantPause = pause,
                                   .RunLog = &runLog_});
  }

  Result<void> Apply(std::vector<PolicyObject> policies) { return module_->ApplyPolicies(policies, maps_); }
  Result<void> Apply(const VexaRansomwareHostSecurityPolicy& policy) { return Apply({PolicyObject{policy}}); }

  // The two decoys of a directory of the tree ("" is the root).
  std::vector<std::string> DecoysIn(const std::string& dir) const {
    // The order is that of BaitFileNames(), so index 0 and index 1 stand for the same two names in
    // each directory. The names are the current module's: ask again after replacing module_.
    std::vector<std::string> paths;
    for (const auto& name : module_->BaitFileNames()) paths.push_back(ransomware::DecoyPath(root_ + dir, name));
    return paths;
  }
  std::vector<std::string> Listed() const { return ransomware::ReadBaitList(root_ + paths::kBaitPathsFile); }
  EntryTable Entries() const { return EntriesOf(wc_.get()); }
  // The decoy entries of wc_decoy, by path.
  std::map<std::string, uint32_t> DecoyEntries() const {
    std::map<std::string, uint32_t> decoys;
    for (const auto& [key, value] : Entries()) {
      // wc_decoy also holds entries of other types; only those whose type text is kTypeDecoy are
      // decoys.
      if (key.first == ransomware::kTypeDecoy) decoys[key.second] = value;
    }
    return decoys;
  }

  // Declared first and so destroyed last: the tree outlasts the module that plants in it.
  TempDir tmp_;
  std::string root_;
  UniqueFd wc_, white_, bait_, filter_;
  ransomware::RansomMaps maps_;
  SafeCapture feeder_;
  SafeCapture runLog_;
  // Declared last and so destroyed first, while the maps, both captures and the tree that it works
  // with still exist.
  std::unique_ptr<RansomwareModule> module_;
};

}  // namespace vexa::testing
