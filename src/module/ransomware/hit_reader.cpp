// The reader of decoy hits (rb_ransomware) and the re-planting task.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/common.h"
#include "enforcer/bpflsm/bpf_enforcer.h"
#include "module/ransomware/decoy_files.h"
#include "module/ransomware/ransomware.h"

namespace vexa {

using namespace ransomware;

Result<void> RansomwareModule::ReceiveLog(int ringFd, bpflsm::BPFEnforcer& enforcer, Reporter& reporter,
                                          SecLogSink& sink) {
  Result<void> started = ringFd < 0 ? Fail("the ransomware ring buffer is not loaded")
                                    : StartReader(ringFd, enforcer.RbRansomwareDropsFd(), enforcer.WcDecoyFd(),
                                                  reporter, sink);
  if (!started) reporter.Errf("ring.NewReader(be.ObjRansomDetect.Rb) err : {}", started.error().message);
  return started;
}

// Map references and the handler's targets are set before the reader runs, because records may
// arrive at once; the re-planting thread starts last, when nothing can fail any more. A failed
// start leaves reader_ unset, so it can be tried again. StopReceiveLog does not clear reader_, so
// a call after a successful start is refused.
Result<void> RansomwareModule::StartReader(int ringFd, int dropsFd, int wcDecoyFd, Reporter& reporter,
                                           SecLogSink& sink) {
  if (reader_) return Fail("the ransomware reader is already running");
  // The reader's own references to the maps: they stay valid until it
  // stops, whenever the enforcer closes its descriptors.
  auto own = [](int fd, UniqueFd& owned) -> Result<void> {
    // A map that is not loaded is no error here: without wc_decoy hits are still logged, but no
    // re-planting thread starts.
    if (fd < 0) return {};
    owned = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!owned) return Fail(std::strerror(errno));
    return {};
  };
  if (auto r = own(dropsFd, dropsFd_); !r) return r;
  if (auto r = own(wcDecoyFd, replantFd_); !r) return r;
  hitReporter_ = &reporter;
  sink_ = &sink;
  {
    std::lock_guard lock(hitMutex_);
    stopping_ = false;
    hitPending_ = false;
  }
  auto reader = EventReader::Start(
      ringFd,
      {.module = std::string(kRansomwareModuleName), .slot_size = sizeof(bpflsm::Events), .drops_fd = dropsFd_.get()},
      [this](std::span<const uint8_t> record) { return handleRecord(record); }, reporter);
  if (!reader) return std::unexpected(reader.error());
  reader_ = std::move(*reader);
  if (replantFd_) replanter_ = std::thread([this, fd = replantFd_.get()] { replantLoop(fd); });
  return {};
}

// The reader goes first because its handler raises the hits. The flag is set under hitMutex_ so
// that replantLoop cannot miss it between testing its condition and going to sleep. The join waits
// for a walk in progress to finish.
void RansomwareModule::StopReceiveLog() {
  if (reader_) reader_->Stop();
  {
    std::lock_guard lock(hitMutex_);
    stopping_ = true;
  }
  hitCv_.notify_all();
  if (replanter_.joinable()) replanter_.join();
}

// Turns one kernel record into a security log entry, then only flags a hit and leaves the disk
// work to replantLoop. event_ and log_ are reused from call to call, so calls must not overlap.
EventReader::Outcome RansomwareModule::handleRecord(std::span<const uint8_t> record) {
  if (record.size() < sizeof(event_)) {
    hitReporter_->Printf("parsing ring buff event:{}",
                         fmt::format("a record of {} bytes, {} expected", record.size(), sizeof(event_)));
    return EventReader::Outcome::kMalformed;
  }
  std::memcpy(&event_, record.data(), sizeof(event_));

  // The time text changes once a second; it is made again only then.
  const std::time_t now = std::time(nullptr);
  if (now != logSecond_) {
    std::tm local{};
    char text[32];
    ::localtime_r(&now, &local);
    log_.Time.assign(text, std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local));
    logSecond_ = now;
  }
  log_.User = UserNameOf(event_.UID);
  log_.PID = event_.PID;
  log_.PPID = event_.PPID;
  log_.ActorUID = event_.UID;
  TrimStringInto(bpflsm::KeyText(event_.Path), log_.Path);
  TrimStringInto(bpflsm::KeyText(event_.Source), log_.Source);
  // What the kernel did to this process, whatever the policy says now.
  log_.Action = event_.Decision == VEXA_DECISION_KILL ? "kill" : "block";
  sink_->PushSecLog(log_, kRansomwareModuleName);
  offerHit(log_.Path);
  return EventReader::Outcome::kWritten;
}

// Merges hits into one flag: of three arriving before replantLoop wakes, the first sets it and the
// other two only leave a debug record, written after the mutex is released.
void RansomwareModule::offerHit(std::string_view path) {
  {
    std::lock_guard lock(hitMutex_);
    if (!hitPending_) {
      hitPending_ = true;
      hitCv_.notify_one();
      return;
    }
  }
  hitReporter_->Debugf("drop event for SecUnlinkLogChannel:{}", path);
}

void RansomwareModule::replantLoop(int wcDecoyFd) {
  std::unique_lock lock(hitMutex_);
  for (;;) {
    hitCv_.wait(lock, [&] { return hitPending_ || stopping_; });
    if (stopping_) return;
    // Cleared before the walk, not after it, so that a hit during the walk asks for another one.
    hitPending_ = false;  // any hit re-plants every decoy
    // Released for the walk, or handleRecord would block in offerHit while files are written.
    lock.unlock();
    ReplantAll(wcDecoyFd);
    lock.lock();
    // Hits during the pause leave one walk waiting for its end.
    if (hitCv_.wait_for(lock, options_.ReplantPause, [&] { return stopping_; })) return;
  }
}

// updateMutex_ keeps a policy update from changing decoys and entries during the walk. Its scope
// closes before hitMutex_ is taken, so the two are not held together here. A failed listing still
// counts as a walk.
void RansomwareModule::ReplantAll(int wcDecoyFd) {
  {
    std::lock_guard lock(updateMutex_);
    auto entries = ListRansomEntries(wcDecoyFd);
    if (!entries) {
      runLog_.Warnf("walking wc_decoy failed: {}", entries.error().message);
    } else {
      for (const RansomEntry& entry : *entries) {
        // A failure is already logged by RebaitFile and must not keep the remaining decoys from
        // being restored.
        if (bpflsm::KeyText(entry.Key.Type) == kTypeDecoy) (void)RebaitFile(entry.Key);
      }
    }
  }
  std::lock_guard lock(hitMutex_);
  ++walks_;
}

uint64_t RansomwareModule::ReplantWalks() const {
  std::lock_guard lock(hitMutex_);
  return walks_;
}

// The parent is tested first so that a decoy whose directory is gone gives one debug record per
// walk, not a fill record followed by a failure. Decoys that still have content keep it, so a walk
// rewrites only missing or emptied ones.
Result<void> RansomwareModule::RebaitFile(const bpflsm::RansomKey& key) {
  const std::string path(bpflsm::KeyText(key.Path));
  const std::string dir = ParentDir(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::string err = std::strerror(errno);
    runLog_.Debugf("dirPath（{}） error : {}", dir, err);
    return Fail(err);
  }
  auto filled = FillContent(path, runLog_);
  if (!filled) {
    runLog_.Printf("重新创建诱饵({})失败 : {}", path, filled.error().message);
    return std::unexpected(filled.error());
  }
  return {};
}

}  // namespace vexa
