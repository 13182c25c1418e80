// The ransomware protection module, registered as "ransomware": decoy files
// planted in a set of directories, the kernel tables that guard them, the
// reader of decoy hits and the re-planting of missing decoys.
//
// An update (UpdateRules) plants the two machine-specific decoys in every
// directory the policy wants, loads the decoy names, the white list and the
// release tables into the kernel, removes the decoys and entries that the
// policy no longer wants, and lists the planted decoys in the cache file.
// Updates, and the re-planting walk that a decoy hit wakes, run one at a
// time, so a decoy that an update removed is never planted again by a walk
// that began before it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/unique_fd.h"
#include "enforcer/bpflsm/kernel_types.h"
#include "log/reporter.h"
#include "module/event_reader.h"
#include "module/module.h"
#include "module/ransomware/ransom_maps.h"

namespace vexa {

struct RansomwareOptions {
  // Prefix of every directory the module plants in or reads (the built-in
  // decoy directories, the policy's ones, /home) and of the cache file.
  // Empty on a real host; tests plant into a private tree.
  std::string Root;
  std::string BaitPathsFile = paths::kBaitPathsFile;
  std::string Dmidecode = paths::kDmidecode;
  // The pause after each re-planting walk: hits within it wake one more
  // walk after it, however many there are.
  std::chrono::milliseconds ReplantPause{60000};
  // Where the module's run-log records go (null: the run log).
  Reporter* RunLog = nullptr;
};

// The built-in tables.
inline constexpr std::array<const char*, 20> kDefaultBaitDirs = {
    paths::kDecoyHomeDir, "/",         "/etc/fonts", "/root/.cache",   "/root/.dbus",      "/root/.config",
    "/root/.local",       "/root/Desktop", "/root/桌面", "/var/tmp",    "/var/lib",         "/var/log",
    "/var/adm",           "/var/cache", "/usr/bin",   "/usr/lib/debug", "/usr/lib/systemd", "/usr/lib/grub",
    paths::kBinDir,       "/boot/efi"};
inline constexpr std::array<const char*, 3> kBuiltinRansomWhiteList = {paths::kMainProgram, "/usr/bin/userdel",
                                                                        "/usr/libexec/gvfsd-trash"};
inline constexpr std::array<const char*, 2> kCreateReleaseApps = {"/usr/bin/vim", "/usr/bin/vi"};
inline constexpr std::array<const char*, 2> kFileOpenReleaseApps = {"/usr/bin/mv", "/usr/bin/cp"};
inline constexpr std::array<const char*, 3> kSwapFileSuffixes = {".swp", ".swo", ".swn"};
// Only this many of a policy's "decoyFileDir" and "whiteList" entries are used.
inline constexpr std::size_t kMaxPolicyEntries = 100;

class RansomwareModule final : public Module {
 public:
  // Makes the decoy directory under /home and the decoy names. `reporter`
  // (the feeder) must outlive the module.
  RansomwareModule(Reporter& reporter, RansomwareOptions options);
  ~RansomwareModule() override;
  RansomwareModule(const RansomwareModule&) = delete;
  RansomwareModule& operator=(const RansomwareModule&) = delete;

  Result<PolicyObject> GetHostPolicyFromCLIEvent(std::string_view data, std::string& out) override;
  Result<PolicyObject> GetHostPolicyFromLocalCacheYaml(std::string_view data) override;
  // Applies the first policy of the list (a switched-off one, or none,
  // removes every decoy) to the enforcer's ransomware maps.
  Result<void> UpdateRules(std::string_view kind, const std::vector<PolicyObject>& policies,
                           const DefaultPosture& posture, bpflsm::BPFEnforcer& enforcer) override;
  // Starts the reader of decoy hits on rb_ransomware and the re-planting
  // task on the enforcer's wc_decoy.
  Result<void> ReceiveLog(int ringFd, bpflsm::BPFEnforcer& enforcer, Reporter& reporter, SecLogSink& sink) override;
  void StopReceiveLog() override;

  // The steps above on maps given directly (host tests create them).
  Result<void> ApplyPolicies(const std::vector<PolicyObject>& policies, const ransomware::RansomMaps& maps);
  // `ringFd` < 0: only the queue and its writer run, fed by Reader()->Enqueue.
  Result<void> StartReader(int ringFd, int dropsFd, int wcDecoyFd, Reporter& reporter, SecLogSink& sink);

  // One re-planting walk over the decoys recorded in `wcDecoyFd`.
  void ReplantAll(int wcDecoyFd);
  // Re-plants one recorded decoy; fails when its directory is gone or the
  // decoy cannot be made.
  Result<void> RebaitFile(const bpflsm::RansomKey& key);

  const std::array<std::string, 2>& BaitFileNames() const { return baitFileNames_; }
  EventReader* Reader() const { return reader_.get(); }
  // Re-planting walks done since the reader started.
  uint64_t ReplantWalks() const;

 private:
  EventReader::Outcome handleRecord(std::span<const uint8_t> record);
  void offerHit(std::string_view path);
  void replantLoop(int wcDecoyFd);

  Result<void> applyLocked(const std::vector<PolicyObject>& policies, const ransomware::RansomMaps& maps);
  void writeReleaseTables(const ransomware::RansomMaps& maps);
  std::vector<std::string> decoyDirs(const VexaRansomwareHostSecurityPolicy& policy);
  void plantIn(const std::string& dir, const ransomware::RansomMaps& maps, std::vector<std::string>& planted);
  void writeWhiteList(const VexaRansomwareHostSecurityPolicy& policy, const ransomware::RansomMaps& maps);
  void sweep(const ransomware::RansomMaps& maps, bool keepNames, const std::vector<std::string>& planted,
             const std::vector<std::string>& listed);
  void writeNames(const ransomware::RansomMaps& maps);
  void writeCache(const std::vector<std::string>& paths);

  Reporter& reporter_;
  RansomwareOptions options_;
  Reporter& runLog_;
  std::array<std::string, 2> baitFileNames_;

  // Held by every update and every re-planting walk.
  std::mutex updateMutex_;
  // The value of applied wc_decoy entries; kept between updates.
  uint32_t decoyValue_ = ransomware::kKillValue;

  // The reader of decoy hits and the re-planting task.
  UniqueFd dropsFd_;    // rb_drops, read by the reader's writer
  UniqueFd replantFd_;  // wc_decoy, walked by the re-planting task
  std::unique_ptr<EventReader> reader_;
  Reporter* hitReporter_ = nullptr;
  SecLogSink* sink_ = nullptr;
  bpflsm::Events event_{};
  SecLog log_;
  int64_t logSecond_ = -1;

  mutable std::mutex hitMutex_;
  std::condition_variable hitCv_;
  bool hitPending_ = false;  // the one hit waiting for the re-planting task
  bool stopping_ = false;
  uint64_t walks_ = 0;
  std::thread replanter_;
};

// Creates the module; reports go to `reporter`, which must outlive it.
std::shared_ptr<Module> NewRansomwareModule(Reporter& reporter);
std::shared_ptr<Module> NewRansomwareModule(Reporter& reporter, RansomwareOptions options);

}  // namespace vexa
