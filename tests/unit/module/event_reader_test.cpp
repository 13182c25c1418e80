#include "module/event_reader.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../bpflsm/bpf_fixture.h"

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
  for (int i = 0; i < 5; ++i) (*reader)->Enqueue(Record(1));
  std::thread stopper([&] { (*reader)->Stop(); });
  ::usleep(20000);
  release = true;
  stopper.join();
  EXPECT_EQ(handled.load(), 5);
  (*reader)->Enqueue(Record(1));  // after Stop: returns at once, not handled
  EXPECT_EQ((*reader)->Counts().Read, 5u);
  EXPECT_TRUE(reporter.lines.empty()) << "nothing was dropped, so nothing is reported";
}

}  // namespace
}  // namespace vexa
