/*
 * Moves event records from a producer to one writer thread through a circular queue of fixed
 * slots. Enqueue copies a record in under the mutex, and writeLoop passes it to the handler,
 * counts the outcome and only then frees the slot. Drop totals are reported from the writer thread
 * between records, on idle timeouts and at its end. The cached user lookup and the time text below
 * stand apart from the queue.
 */
#include "module/event_reader.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "enforcer/bpflsm/map_helpers.h"
#include "enforcer/bpflsm/ring_reader.h"

namespace vexa {

EventReader::EventReader(Options options, Handler handler, Reporter& reporter)
    : options_(std::move(options)), handler_(std::move(handler)), reporter_(reporter) {
  // With zero slots Enqueue would wait for room until Stop, and the index arithmetic would divide
  // by zero.
  options_.queue_records = std::max<std::size_t>(options_.queue_records, 1);
  options_.slot_size = std::max<std::size_t>(options_.slot_size, 1);
  slots_.resize(options_.queue_records * options_.slot_size);
  lengths_.resize(options_.queue_records);
  lastReport_ = std::chrono::steady_clock::now();
}

Result<std::unique_ptr<EventReader>> EventReader::Start(int ringFd, Options options, Handler handler,
                                                        Reporter& reporter) {
  std::unique_ptr<EventReader> reader(new EventReader(std::move(options), std::move(handler), reporter));
  if (ringFd >= 0) {
    // The callback keeps a raw pointer, which stays valid because the reader lives on the heap and
    // Stop halts the ring before the members go.
    auto ring = bpflsm::RingReader::Open(ringFd, [r = reader.get()](std::span<const uint8_t> record) {
      r->Enqueue(record);
    });
    if (!ring) return std::unexpected(ring.error());
    reader->ring_ = std::move(*ring);
  }
  reader->writer_ = std::thread([r = reader.get()] { r->writeLoop(); });
  // Reading begins last, when ring_ is set and the writer is there to empty the queue.
  if (reader->ring_) reader->ring_->Start();
  return reader;
}

EventReader::~EventReader() { Stop(); }

void EventReader::Enqueue(std::span<const uint8_t> record) {
  std::unique_lock lock(mutex_);
  notFull_.wait(lock, [&] { return count_ < options_.queue_records || closing_; });
  if (closing_) return;  // Stop() came first: the record stays unread, as the ring's rest does
  // Indices wrap: with 4 slots, head_ 3 and count_ 2, the record goes to slot 1.
  const std::size_t slot = (head_ + count_) % options_.queue_records;
  const std::size_t kept = std::min(record.size(), options_.slot_size);
  std::memcpy(slots_.data() + slot * options_.slot_size, record.data(), kept);
  // The length is stored uncut: a 600-byte record in a 552-byte slot keeps 552 bytes but records
  // 600, so writeLoop must clamp it before building the span.
  lengths_[slot] = static_cast<uint32_t>(std::min<std::size_t>(record.size(), UINT32_MAX));
  ++count_;
  read_.fetch_add(1, std::memory_order_relaxed);
  notEmpty_.notify_one();
}

void EventReader::writeLoop() {
  for (;;) {
    std::size_t slot = 0;
    {
      std::unique_lock lock(mutex_);
      // A timeout means no record arrived for a whole interval; the lock is dropped before
      // reporting so that Enqueue is not held up by logging.
      if (!notEmpty_.wait_for(lock, options_.report_interval, [&] { return count_ > 0 || closing_; })) {
        lock.unlock();
        reportDrops(false);
        continue;
      }
      if (count_ == 0) break;  // closing, and everything queued is written
      slot = head_;
      busy_ = true;
    }
    // The producer never writes the head slot while it is counted, so the
    // record is handled in place, without the lock.
    const std::size_t length = std::min<std::size_t>(lengths_[slot], options_.slot_size);
    const Outcome outcome = handler_(std::span<const uint8_t>(slots_.data() + slot * options_.slot_size, length));
    switch (outcome) {
      case Outcome::kWritten: written_.fetch_add(1, std::memory_order_relaxed); break;
      case Outcome::kFiltered: filtered_.fetch_add(1, std::memory_order_relaxed); break;
      case Outcome::kMalformed: malformed_.fetch_add(1, std::memory_order_relaxed); break;
    }
    bool report = false;
    {
      std::lock_guard lock(mutex_);
      // Advancing head_ while lowering count_ leaves their sum, and so the producer's next slot,
      // unchanged modulo the queue size.
      head_ = (head_ + 1) % options_.queue_records;
      --count_;
      busy_ = false;
      notFull_.notify_one();
      if (count_ == 0) idle_.notify_all();
      report = std::chrono::steady_clock::now() - lastReport_ >= options_.report_interval;
    }
    if (report) reportDrops(false);
  }
  reportDrops(true);
}

// Yields zero when there is no counter and also when it cannot be read.
uint64_t EventReader::kernelDrops() const {
  if (options_.drops_fd < 0) return 0;
  auto sum = bpflsm::SumPerCpuCounter(options_.drops_fd);
  return sum ? *sum : 0;
}

// The counters are loaded one by one, not as a single snapshot, so Read can exceed the outcomes by
// the records still queued or in the handler.
EventCounts EventReader::Counts() const {
  EventCounts counts;
  counts.Read = read_.load();
  counts.Written = written_.load();
  counts.Filtered = filtered_.load();
  counts.Malformed = malformed_.load();
  counts.Kernel = kernelDrops();
  return counts;
}

// Runs on the writer thread alone, which is why reportedDrops_ and lastReport_ need no lock here.
// An unchanged total stays quiet, except that the final call repeats a non-zero one.
void EventReader::reportDrops(bool final) {
  lastReport_ = std::chrono::steady_clock::now();
  const EventCounts counts = Counts();
  const uint64_t dropped = counts.Dropped();
  if (dropped == reportedDrops_ && !(final && dropped > 0)) return;
  reportedDrops_ = dropped;
  reporter_.Warnf("{} events dropped: {} malformed, {} not taken by the kernel's ring buffer ({} read, {} written)",
                  options_.module, counts.Malformed, counts.Kernel, counts.Read, counts.Written);
}

void EventReader::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return (count_ == 0 && !busy_) || stopped_; });
}

// The order matters: closing_ first releases a blocked producer, then the ring stops, and last the
// writer drains the queue and is joined. A later call returns at once, so the destructor may
// follow an explicit Stop.
void EventReader::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    closing_ = true;
  }
  // The ring's thread may be waiting in Enqueue for room; closing lets it go.
  notFull_.notify_all();
  if (ring_) ring_->Stop();
  notEmpty_.notify_all();
  if (writer_.joinable()) writer_.join();
  idle_.notify_all();
}

namespace {

// The used flag tells an empty entry from a cached uid 0, which is also the default value.
struct CachedUser {
  uint32_t uid = 0;
  std::string name;
  std::chrono::steady_clock::time_point when{};
  bool used = false;
};

constexpr auto kUserCacheTime = std::chrono::seconds(5);

std::string LookUpUser(uint32_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
  // ERANGE means the buffer was too small, so it doubles: from 16384 the sixth and last try has
  // 524288 bytes.
  for (int attempt = 0; attempt < 6; ++attempt, size *= 2) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE) continue;
    if (err != 0 || found == nullptr) return "";
    return found->pw_name != nullptr ? found->pw_name : "";
  }
  return "";
}

}  // namespace

std::string UserNameOf(uint32_t uid) {
  static std::mutex mutex;
  static std::array<CachedUser, 16> cache;
  static std::size_t next = 0;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    for (const auto& c : cache) {
      if (c.used && c.uid == uid && now - c.when < kUserCacheTime) return c.name;
    }
  }
  // The lookup runs unlocked so that a slow user database does not block cache hits. Two threads
  // may therefore look up the same uid and fill two entries, which is harmless. Empty names are
  // cached as well, and the oldest entry written is replaced first.
  std::string name = LookUpUser(uid);
  std::lock_guard lock(mutex);
  cache[next] = CachedUser{uid, name, now, true};
  next = (next + 1) % cache.size();
  return name;
}

std::string EventTimeNow() {
  // Formatted once per second per thread; bursts of events share the text.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  // The initial -1 makes the first call on each thread format the text.
  if (now != last) {
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

}  // namespace vexa
