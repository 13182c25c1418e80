/*
 * Keeps the proc_pool map of processes usable for walks from a process to its ancestors.
 * SeedProcPool fills it from /proc for processes that are already running, and ProcessEventReader
 * then repairs the parent links as processes exit. Ring records are copied by enqueue into a
 * bounded circular queue, and a decoder thread takes them out and does the slower map work. The
 * queue indexes and closing_ are shared between the two sides under mutex_, with one condition
 * variable for room and one for data.
 */
#include "module/processtree/process_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "log/runlog.h"

namespace vexa::processtree {
namespace {

using bpflsm::MonitorEvents;
using bpflsm::ProcessTreeValue;

constexpr int32_t kExitEvent = 1;
constexpr std::size_t kMaxStatusLine = 64 * 1024;

// Keeps entries such as "self" out, and also a leading minus sign, which std::from_chars would
// accept for an int.
bool IsDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsDirectory(const std::string& procRoot, const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  // Some file systems report DT_UNKNOWN instead of a type; only then is the extra stat call
  // needed.
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::stat((procRoot + "/" + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The start of process `pid` in clock ticks since boot (field 22 of
// /proc/PID/stat, the unit the kernel programs record), 0 when unknown.
uint64_t ReadStartTicks(int pid, const std::string& procRoot) {
  std::ifstream in(fmt::format("{}/{}/stat", procRoot, pid));
  std::string line;
  if (!in || !std::getline(in, line)) return 0;
  // The name in parentheses may hold blanks and parentheses: fields follow the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::string_view rest = std::string_view(line).substr(close + 1);
  // For "42 (a b) S 7 ..." the loop's field 0 is "S", which is field 3 of the file, and field 1 is
  // the parent, field 4. Field 22 is therefore reached at index 19.
  constexpr int kStartField = 22 - 3;  // fields after the name start at 3
  for (int field = 0;; ++field) {
    auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return 0;
    rest.remove_prefix(begin);
    auto end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    if (field == kStartField) {
      uint64_t ticks = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), ticks);
      // The whole token must be a number; trailing characters or an overflow give 0, the same as
      // an unreadable file.
      return ec == std::errc() && ptr == token.data() + token.size() ? ticks : 0;
    }
    if (end == std::string_view::npos) return 0;
    rest.remove_prefix(end);
  }
}

}  // namespace

// Returns the number on the first line that starts with `key` and has a value: "PPid:\t7" splits
// into "PPid:" and "7" and gives 7. A value that is not entirely a number gives 0 without an
// error, whereas a missing line or file is an error. A line above kMaxStatusLine ends the search.
Result<int64_t> readStatusInfo(int pid, std::string_view key, const std::string& procRoot) {
  const std::string file = fmt::format("{}/{}/status", procRoot, pid);
  std::ifstream in(file);
  if (!in) return Fail(fmt::format("open {}: {}", file, std::strerror(errno)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxStatusLine) break;
    if (!line.starts_with(key)) continue;
    // Fields are separated by runs of white space; the value is the second.
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (!rest.empty() && fields.size() < 2) {
      auto start = rest.find_first_not_of(" \t\r\v\f");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      auto end = rest.find_first_of(" \t\r\v\f");
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (fields.size() < 2) continue;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), value);
    if (ec != std::errc() || ptr != fields[1].data() + fields[1].size()) value = 0;
    return value;
  }
  return Fail(fmt::format("can not find pid:{} ppid", pid));
}

void SeedProcPool(int procPoolFd, const std::string& procRoot) {
  DIR* dir = ::opendir(procRoot.c_str());
  if (dir == nullptr) {
    runlog::Errf("read proc dir err : {}", fmt::format("open {}: {}", procRoot, std::strerror(errno)));
    return;
  }
  ProcessTreeValue entry{};  // reused for every process; trust fields stay zero
  char link[4096];
  while (const dirent* de = ::readdir(dir)) {
    std::string_view name(de->d_name);
    if (!IsDecimal(name) || !IsDirectory(procRoot, de)) continue;
    int pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;

    auto tgid = readStatusInfo(pid, "Tgid:", procRoot);
    // Seeds only entries whose thread group id is their own pid. A process that exits between
    // readdir and this read fails the lookup and is skipped too.
    if (!tgid || *tgid != pid) continue;

    // readlink adds no terminator and the entry is reused, so without clearing, "/bin/sh" stored
    // after "/usr/bin/python" would keep the tail of the longer path.
    std::memset(entry.PidPath, 0, sizeof(entry.PidPath));
    const std::string exe = fmt::format("{}/{}/exe", procRoot, name);
    ssize_t len = ::readlink(exe.c_str(), link, sizeof(link));
    if (len < 0) continue;  // kernel threads, or no permission
    std::memcpy(entry.PidPath, link, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof(entry.PidPath)));

    // -1 stands for an unknown parent and remains if the status file can no longer be read. A
    // parent of 0 is stored as it is, but it has no directory in /proc to read a start time from,
    // so ParentStart stays 0.
    entry.Ppid = -1;
    entry.Start = ReadStartTicks(pid, procRoot);
    entry.ParentStart = 0;
    if (auto ppid = readStatusInfo(pid, "PPid:", procRoot)) {
      entry.Ppid = static_cast<int32_t>(*ppid);
      if (*ppid > 0) entry.ParentStart = ReadStartTicks(static_cast<int>(*ppid), procRoot);
    } else {
      runlog::Warnf("can not get ppid, pid is {}", pid);
    }
    int32_t key = pid;
    // Never over an entry the kernel wrote meanwhile (a newer program, a
    // script identity, a taint); a full table leaves the process unseeded.
    (void)bpflsm::MapUpdate(procPoolFd, &key, &entry, BPF_NOEXIST);
  }
  ::closedir(dir);
}

void GetProcPidInfo(bpflsm::BPFEnforcer& enforcer) {
  // A negative descriptor means there is no table to fill; this is logged as a warning and
  // start-up goes on.
  int fd = enforcer.ProcPoolFd();
  if (fd < 0) {
    enforcer.Logger.Warn("process table not seeded: proc_pool does not exist (enforcer_file not loaded)");
    return;
  }
  SeedProcPool(fd);
}

Result<MonitorEvents> DecodeMonitorEvent(std::span<const uint8_t> record) {
  // A longer record is accepted and its tail ignored; only one too short to fill the structure is
  // an error.
  if (record.size() < sizeof(MonitorEvents)) {
    return Fail(fmt::format("record of {} bytes, want {}", record.size(), sizeof(MonitorEvents)));
  }
  MonitorEvents event;
  std::memcpy(&event, record.data(), sizeof(event));  // little-endian on this platform
  return event;
}

ProcessEventReader::ProcessEventReader(int procPoolFd, Reporter& logger)
    : procPoolFd_(procPoolFd), logger_(logger), queue_(kQueueRecords) {}

ProcessEventReader::~ProcessEventReader() { Stop(); }

Result<void> ProcessEventReader::Start(int rbFd) {
  auto ring = bpflsm::RingReader::Open(rbFd, [this](std::span<const uint8_t> record) { enqueue(record); });
  if (!ring) return Fail(ring.error().message);
  ring_ = std::move(*ring);
  // No other thread of this object runs yet, so closing_ is reset without the lock. It must be
  // false before the decoder starts, or the decoder would find an empty queue and leave at once.
  // The ring starts last, when its consumer is already there.
  closing_ = false;
  decoder_ = std::thread([this] { decodeLoop(); });
  ring_->Start();
  return {};
}

// The ring stops before the decoder so that records already queued are still handled. Setting
// closing_ again below covers a reader whose ring was never opened, and a second call finds
// nothing left to stop or join.
void ProcessEventReader::Stop() {
  if (ring_) {
    // Unblock a reader waiting for room before joining it.
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    notFull_.notify_all();
    ring_->Stop();
    logger_.Warnf("ring Buffer closed, exiting ReceiveLog {}", "reader stopped");
    ring_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  notEmpty_.notify_all();
  if (decoder_.joinable()) decoder_.join();
}

void ProcessEventReader::enqueue(std::span<const uint8_t> record) {
  std::unique_lock lock(mutex_);
  // A full queue holds the ring's callback back instead of dropping the record. Only during a stop
  // is a record given up, and then only if there is still no room.
  notFull_.wait(lock, [this] { return count_ < queue_.size() || closing_; });
  if (closing_ && count_ == queue_.size()) return;
  // The next free slot lies count_ places after the head, wrapping around: with 8 slots, head 6
  // and 3 records queued, it is (6 + 3) % 8 = 1.
  Slot& slot = queue_[(head_ + count_) % queue_.size()];
  slot.size = static_cast<uint32_t>(record.size());
  std::memcpy(slot.bytes, record.data(), std::min(record.size(), sizeof(slot.bytes)));
  ++count_;
  lock.unlock();
  notEmpty_.notify_one();
}

void ProcessEventReader::decodeLoop() {
  for (;;) {
    Slot slot;
    {
      std::unique_lock lock(mutex_);
      notEmpty_.wait(lock, [this] { return count_ > 0 || closing_; });
      // The wait ends on data or on closing, so an empty queue here means closing; anything still
      // queued is handled first.
      if (count_ == 0) return;
      // The slot is copied out under the lock, so enqueue may reuse its place while HandleRecord
      // makes its map calls unlocked.
      slot = queue_[head_];
      head_ = (head_ + 1) % queue_.size();
      --count_;
    }
    notFull_.notify_one();
    HandleRecord(std::span<const uint8_t>(slot.bytes, std::min<std::size_t>(slot.size, sizeof(slot.bytes))));
  }
}

void ProcessEventReader::HandleRecord(std::span<const uint8_t> record) {
  auto event = DecodeMonitorEvent(record);
  if (!event) {
    logger_.Warnf("parsing ring buff event:{}", event.error().message);
    return;
  }
  event_ = *event;
  // Other event ids are decoded but need no action here.
  if (event_.EventID == kExitEvent) handleExit(event_);
}

// If 300 is a child of 200 and 200 a child of 100, the exit of 200 makes 100 the parent of 300.
// The entry of 200 is deleted only after the whole table has been walked, so children not yet
// moved can still be followed through it.
void ProcessEventReader::handleExit(const MonitorEvents& event) {
  int32_t pid = event.Pid;
  ProcessTreeValue exiting{};
  auto found = bpflsm::MapLookup(procPoolFd_, &pid, &exiting);
  if (!found || !*found) {
    logger_.Warnf("can not get pid info from map, pid={}", pid);
    return;
  }
  // Trust is handed down only when the exiting process has IsTrust 0 and a non-empty TrustPath.
  // Its children then get that path with IsTrust 1 and Version 0; otherwise their own trust fields
  // stay as they are.
  const bool passTrust = exiting.IsTrust == 0 && exiting.TrustPath[0] != '\0';

  // Children of the exiting process move up to its parent, so that walks
  // from them still reach their ancestors.
  int32_t key = 0;
  int32_t next = 0;
  ProcessTreeValue child{};
  bool first = true;
  for (;;) {
    // A null key asks for the first entry; after that each call continues from the key just
    // visited. The key must advance before the checks below, since they skip entries with
    // continue.
    auto more = bpflsm::MapNextKey(procPoolFd_, first ? nullptr : &key, &next);
    if (!more || !*more) break;
    first = false;
    key = next;
    auto got = bpflsm::MapLookup(procPoolFd_, &key, &child);
    if (!got || !*got || child.Ppid != pid || key == pid) continue;
    child.Ppid = exiting.Ppid;
    child.ParentStart = exiting.ParentStart;
    if (passTrust) {
      child.IsTrust = 1;
      child.Version = 0;
      std::memcpy(child.TrustPath, exiting.TrustPath, sizeof(child.TrustPath));
    }
    // BPF_EXIST keeps a child that vanished since the lookup from being put back into the table.
    if (!bpflsm::MapUpdate(procPoolFd_, &key, &child, BPF_EXIST)) {
      logger_.Warnf("update failed because of key do not exit, pid:{}", key);
    }
  }
  (void)bpflsm::MapDelete(procPoolFd_, &pid);
}

std::unique_ptr<ProcessEventReader> ReceiveProcessEvent(bpflsm::BPFEnforcer& enforcer, Reporter& logger) {
  auto reader = std::make_unique<ProcessEventReader>(enforcer.ProcPoolFd(), logger);
  // On failure the half-built reader is destroyed on return, and the caller gets null and no
  // running threads.
  if (auto started = reader->Start(enforcer.RbFd()); !started) {
    logger.Errf("ring.NewReader(be.ObjMonitor.Rb) err : {}", started.error().message);
    return nullptr;
  }
  return reader;
}

}  // namespace vexa::processtree
