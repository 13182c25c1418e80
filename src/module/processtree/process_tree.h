// The kernel process table proc_pool from user space: seeding it from /proc
// at start (processes that run before the probes were attached would have no
// ancestry otherwise), and the reader of the monitor ring buffer rb with its
// process-exit handling.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "enforcer/bpflsm/bpf_enforcer.h"
#include "enforcer/bpflsm/kernel_types.h"
#include "enforcer/bpflsm/ring_reader.h"
#include "log/reporter.h"

namespace vexa::processtree {

inline constexpr const char* kProcRoot = "/proc";

// The first number after `key` on the first line of <procRoot>/<pid>/status
// that begins with `key` ("Tgid:", "PPid:"); a field that is no number gives 0.
Result<int64_t> readStatusInfo(int pid, std::string_view key, const std::string& procRoot = kProcRoot);

// Stores one entry per process listed in `procRoot` (create or replace):
// identity = the exe link, parent = PPid (-1 when missing), no trust.
// Threads and processes without a readable exe link are skipped.
void SeedProcPool(int procPoolFd, const std::string& procRoot = kProcRoot);

// Seeds proc_pool of the enforcer's file object; when that object did not
// load, reports once through the enforcer's logger and does nothing.
void GetProcPidInfo(bpflsm::BPFEnforcer& enforcer);

// Decodes the 12-byte record of rb.
Result<bpflsm::MonitorEvents> DecodeMonitorEvent(std::span<const uint8_t> record);

// Reads rb into a queue of raw records (room for 8192; the reading thread
// waits while it is full, so nothing is dropped) drained by one decoding
// thread. A process-exit record (EventID 1) gives the exiting process's
// children its parent, and its trust path when it was not trusted itself,
// then deletes its entry.
class ProcessEventReader {
 public:
  static constexpr std::size_t kQueueRecords = 8192;

  ProcessEventReader(int procPoolFd, Reporter& logger);
  ProcessEventReader(const ProcessEventReader&) = delete;
  ProcessEventReader& operator=(const ProcessEventReader&) = delete;
  ~ProcessEventReader();

  // Opens the ring buffer `rbFd` and starts both threads.
  Result<void> Start(int rbFd);
  // Stops and joins both threads; queued records are decoded first.
  void Stop();

  // Decodes and handles one record (the decoding thread's step).
  void HandleRecord(std::span<const uint8_t> record);

 private:
  // Raw records as read; larger records keep their first bytes and length.
  struct Slot {
    uint32_t size = 0;
    uint8_t bytes[16] = {};
  };

  void enqueue(std::span<const uint8_t> record);
  void decodeLoop();
  void handleExit(const bpflsm::MonitorEvents& event);

  int procPoolFd_;
  Reporter& logger_;
  std::unique_ptr<bpflsm::RingReader> ring_;
  std::vector<Slot> queue_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closing_ = false;
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::thread decoder_;
  bpflsm::MonitorEvents event_{};
};

// Starts the process-event reader on the enforcer's rb; on failure reports
// "ring.NewReader(be.ObjMonitor.Rb) err : %s" and answers null.
std::unique_ptr<ProcessEventReader> ReceiveProcessEvent(bpflsm::BPFEnforcer& enforcer, Reporter& logger);

}  // namespace vexa::processtree
