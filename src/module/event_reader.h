// The reader of a module's kernel event ring buffer: the ring's reading thread
// copies each record into a bounded queue of fixed slots, and one writer
// thread turns the records into security log lines, in the order the kernel
// submitted them. Nothing is allocated per record and no thread is started
// per event.
//
// Nothing is lost silently: when the queue is full the reading thread waits,
// so the kernel's ring buffer absorbs the burst, and the records the kernel
// could not reserve are counted by the programs in a per-processor array
// that the writer reads. Non-zero drop counts are reported in the run log,
// at most once per report interval and once more when the reader stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "log/reporter.h"

namespace vexa::bpflsm {
class RingReader;
}

namespace vexa {

// What the reader did with the records, as the counters stand.
struct EventCounts {
  uint64_t Read = 0;       // records taken from the ring buffer
  uint64_t Written = 0;    // security log lines handed to the sink
  uint64_t Filtered = 0;   // records deliberately not logged (the agent's own files)
  uint64_t Malformed = 0;  // records that did not decode
  uint64_t Kernel = 0;     // records the kernel could not put into the ring buffer
  uint64_t Dropped() const { return Malformed + Kernel; }
};

class EventReader {
 public:
  // What the writer does with one record.
  enum class Outcome { kWritten, kFiltered, kMalformed };
  // Called on the writer thread for every record, in order. The bytes are
  // valid during the call only.
  using Handler = std::function<Outcome(std::span<const uint8_t> record)>;

  struct Options {
    std::string module;                 // named in the drop reports
    std::size_t queue_records = 8192;   // slots of the queue
    std::size_t slot_size = 552;        // bytes kept of each record; its full length is kept too
    int drops_fd = -1;                  // per-CPU drop counter of the ring buffer, or -1
    std::chrono::milliseconds report_interval{10000};
  };

  // Starts the reader on ring buffer `ringFd` (null ringFd < 0: only the
  // queue and the writer run, fed by Enqueue).
  static Result<std::unique_ptr<EventReader>> Start(int ringFd, Options options, Handler handler,
                                                    Reporter& reporter);
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader();

  // Puts one record on the queue, waiting while it is full (the reading
  // thread's step; also used by tests and benchmarks).
  void Enqueue(std::span<const uint8_t> record);
  // Stops reading, writes every record already queued, reports the drop
  // counts once more when any are non-zero, and joins the threads.
  void Stop();

  EventCounts Counts() const;
  // Blocks until every record queued so far has been handled.
  void WaitIdle();

 private:
  EventReader(Options options, Handler handler, Reporter& reporter);
  void writeLoop();
  // Reports the drop counters when they changed since the last report.
  void reportDrops(bool final);
  uint64_t kernelDrops() const;

  Options options_;
  Handler handler_;
  Reporter& reporter_;
  std::unique_ptr<bpflsm::RingReader> ring_;

  std::vector<uint8_t> slots_;       // queue_records * slot_size bytes
  std::vector<uint32_t> lengths_;    // full length of each queued record
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closing_ = false;
  bool stopped_ = false;
  bool busy_ = false;  // the writer is handling a record taken off the queue
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable idle_;
  std::thread writer_;

  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> filtered_{0};
  std::atomic<uint64_t> malformed_{0};
  uint64_t reportedDrops_ = 0;
  std::chrono::steady_clock::time_point lastReport_{};
};

// The user name of a numeric id from the system user database, or "" when it
// has no entry. Answers from a small cache that forgets names after a few
// seconds, so that a burst of events costs one lookup per user.
std::string UserNameOf(uint32_t uid);

// The local time now as an event line gives it: "2024-03-07 09:05:01".
std::string EventTimeNow();

}  // namespace vexa
