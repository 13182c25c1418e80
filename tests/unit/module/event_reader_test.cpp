/*
 * Drives an event reader without a ring buffer: the descriptor is -1 and the tests push records
 * with Enqueue. A record passes through the queue to the handler, whose Outcome decides which
 * counter goes up. WaitIdle or Stop has to come before the counts are compared, because the
 * handler runs apart from the caller. Stop hands over what is still queued and then reports
 * losses, if there were some, to the reporter.
 */
#include "module/event_reader.h"

#include <bpf/libbpf.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../bpflsm/bpf_fixture.h"
#include "bpf/vexa_records.h"
#include "enforcer/bpflsm/map_helpers.h"

namespace vexa {
namespace {

using Outcome = EventReader::Outcome;

std::vector<uint8_t> Record(uint8_t first, std::size_t size = 8) {
  std::vector<uint8_t> r(size, 0);
  r[0] = first;
  return r;
}

TEST(EventReaderTest, WritesEveryRecordInOrderAndCountsWhatItDid) {
  testing::CaptureReporter reporter;
  std::vector<int> seen;
  auto reader = EventReader::Start(
      -1, {.module = "test", .queue_records = 4, .slot_size = 8},
      [&](std::span<const uint8_t> r) {
        // Noted before the size test, so the short record shows up in the order check too.
        seen.push_back(r[0]);
        if (r.size() < 8) return Outcome::kMalformed;
        return r[0] % 3 == 0 ? Outcome::kFiltered : Outcome::kWritten;
      },
      reporter);
  ASSERT_TRUE(reader) << reader.error().message;
  // Far more records than the queue holds: the producer waits instead of dropping.
  for (int i = 1; i <= 200; ++i) (*reader)->Enqueue(Record(static_cast<uint8_t>(i)));
  (*reader)->Enqueue(Record(201, 3));  // short
  (*reader)->Enqueue(Record(202, 20));  // longer than a slot: its first bytes are kept
  (*reader)->WaitIdle();
  EventCounts counts = (*reader)->Counts();
  // Record 201 is a multiple of 3 too, but at 3 bytes it is malformed first. That leaves 202 - 1 -
  // 66 = 135 written.
  EXPECT_EQ(counts.Read, 202u);
  EXPECT_EQ(counts.Malformed, 1u);
  EXPECT_EQ(counts.Filtered, 66u);  // 3, 6, ..., 198
  EXPECT_EQ(counts.Written, 135u);
  EXPECT_EQ(counts.Dropped(), 1u);
  ASSERT_EQ(seen.size(), 202u);
  for (int i = 0; i < 202; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], (i + 1) & 0xff);
  (*reader)->Stop();
  EXPECT_TRUE(reporter.lines.size() == 1) << "the malformed record is reported once at stop";
}

TEST(EventReaderTest, StopWritesWhatIsQueuedAndThenRefusesMore) {
  testing::CaptureReporter reporter;
  std::atomic<bool> release{false};
  std::atomic<int> handled{0};
  auto reader = EventReader::Start(
      -1, {.module = "test", .queue_records = 8, .slot_size = 8},
      [&](std::span<const uint8_t>) {
        while (!release.load()) std::this_thread::yield();
        ++handled;
        return Outcome::kWritten;
      },
      reporter);
  ASSERT_TRUE(reader);
  // Five records fit the queue of eight, so these calls return although the handler is still
  // spinning.
  for (int i = 0; i < 5; ++i) (*reader)->Enqueue(Record(1));
  // Stop blocks until the handler has finished, so it needs its own thread; the pause lets it
  // begin before release is set.
  std::thread stopper([&] { (*reader)->Stop(); });
  ::usleep(20000);
  release = true;
  stopper.join();
  EXPECT_EQ(handled.load(), 5);
  (*reader)->Enqueue(Record(1));  // after Stop: returns at once, not handled
  EXPECT_EQ((*reader)->Counts().Read, 5u);
  EXPECT_TRUE(reporter.lines.empty()) << "nothing was dropped, so nothing is reported";
}

// The kernel's per-processor drop counter: the reader sums every processor's
// count, counts it as dropped and names it in the run-log report.
TEST(EventReaderTest, KernelDropsAreSummedOverProcessorsAndReported) {
  auto drops = bpflsm::CreateMap({BPF_MAP_TYPE_PERCPU_ARRAY, "rb_drops", sizeof(uint32_t), sizeof(uint64_t),
                                  RB_DROPS_ENTRIES});
  ASSERT_TRUE(drops) << drops.error().message;
  const int cpus = libbpf_num_possible_cpus();
  ASSERT_GT(cpus, 0);
  // A per-processor map is written with one 8-byte value for each possible processor, not just
  // those online, so the buffer is sized by libbpf's count.
  std::vector<uint64_t> perCpu(static_cast<std::size_t>(cpus));
  uint64_t want = 0;
  // Different values per processor show a slot that is skipped or read twice: with two processors
  // the sum is 7 + 1007 = 1014.
  for (int i = 0; i < cpus; ++i) want += perCpu[static_cast<std::size_t>(i)] = 1000u * static_cast<uint64_t>(i) + 7;
  const uint32_t key = RB_DROPS_KEY;
  ASSERT_TRUE(bpflsm::MapUpdate(drops->get(), &key, perCpu.data()));

  testing::CaptureReporter reporter;
  auto reader = EventReader::Start(
      -1, {.module = "decoy", .queue_records = 4, .slot_size = 8, .drops_fd = drops->get()},
      [](std::span<const uint8_t> r) { return r.size() < 8 ? Outcome::kMalformed : Outcome::kWritten; }, reporter);
  ASSERT_TRUE(reader) << reader.error().message;
  (*reader)->Enqueue(Record(1));
  (*reader)->Enqueue(Record(2, 3));
  (*reader)->WaitIdle();
  EventCounts counts = (*reader)->Counts();
  EXPECT_EQ(counts.Kernel, want);
  // The extra one is the 3-byte record, which the handler calls malformed.
  EXPECT_EQ(counts.Dropped(), want + 1);
  (*reader)->Stop();
  const std::string line = fmt::format(
      "decoy events dropped: 1 malformed, {} not taken by the kernel's ring buffer (2 read, 1 written)", want);
  EXPECT_TRUE(reporter.Has(runlog::Level::Warn, line)) << (reporter.lines.empty() ? "" : reporter.lines.back().second);
}

}  // namespace
}  // namespace vexa
