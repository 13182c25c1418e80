// The reader of decoy hits: one security log line per record with what the
// kernel did, malformed records counted and reported, and the re-planting
// task that a hit wakes (at once, then at most once per pause).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "bpf/vexa_records.h"
#include "enforcer/bpflsm/bpf_enforcer.h"
#include "ransom_fixture.h"

namespace vexa::testing {
namespace {

using runlog::Level;
using namespace ransomware;

// Builds the raw bytes of one kernel record, in the layout that the reader takes from Hit(). The
// vector is exactly as long as the struct, so a test can drop a byte to get a malformed record.
// With no uid given, the process belongs to root.
std::vector<uint8_t> HitRecord(std::string_view path, std::string_view source, uint32_t decision,
                               uint32_t uid = 0) {
  bpflsm::Events event;
  event.PID = 4242;
  event.PPID = 4241;
  event.UID = uid;
  event.ModuleID = MODULE_RANSOMWARE;
  event.EventID = 2;
  bpflsm::CopyText(event.Path, path);
  bpflsm::CopyText(event.Source, source);
  // The eight letters go in without a terminating null.
  std::memcpy(event.Comm, "attacker", 8);
  event.Decision = decision;
  std::vector<uint8_t> bytes(sizeof(event));
  std::memcpy(bytes.data(), &event, sizeof(event));
  return bytes;
}

class HitReaderTest : public RansomTree {
 protected:
  void Start() {
    // No kernel buffer feeds the reader in these tests; records come in through Hit(). The tests
    // call Apply() first, so that the decoys are planted and wc_ is filled before the first
    // record.
    auto started = module_->StartReader(-1, -1, wc_.get(), feeder_, sink_);
    ASSERT_TRUE(started) << started.error().message;
  }
  // Needs Start() first. The record is handled asynchronously, so call WaitIdle() or WaitWalks()
  // before looking at logs, counts or decoys.
  void Hit(const std::vector<uint8_t>& record) { module_->Reader()->Enqueue(record); }
  // Compares with >= because the counter may already have passed n between two polls.
  bool WaitWalks(uint64_t n) {
    return Eventually([&] { return module_->ReplantWalks() >= n; });
  }

  CaptureSink sink_;
};

TEST_F(HitReaderTest, EachHitIsOneLineWithWhatTheKernelDidToTheProcess) {
  // The policy says "kill" now; the first two hits were decided before it.
  ASSERT_TRUE(Apply(RansomPolicy(true, {}, {}, true)));
  Start();
  Hit(HitRecord("/var/tmp/my file.docx", "/usr/bin/attacker", VEXA_DECISION_BLOCK));
  // A user other than root, so that the uid checks below can tell this record from the first.
  Hit(HitRecord("/var/tmp/a", "/usr/bin/attacker", VEXA_DECISION_BLOCK, 65534));
  Hit(HitRecord("/var/tmp/b", "/usr/bin/attacker", VEXA_DECISION_KILL));
  auto shorter = HitRecord("/var/tmp/c", "/x", VEXA_DECISION_KILL);
  // One byte short of the struct: 551 instead of 552. Such a record must give a report and a
  // malformed count but no log line.
  shorter.pop_back();
  Hit(shorter);
  // Without this wait the sink and the counters could be read while records are still queued.
  module_->Reader()->WaitIdle();

  const auto logs = sink_.Logs();
  // Four records went in and the short one is left out, so indexes 0 to 2 are the three whole ones
  // in order of arrival.
  ASSERT_EQ(logs.size(), 3u);
  const SecLog& first = logs[0].first;
  EXPECT_EQ(logs[0].second, "ransomware");
  EXPECT_EQ(first.Action, "block");
  EXPECT_EQ(first.Path, "/var/tmp/myfile.docx") << "texts from the kernel lose blanks and controls";
  EXPECT_EQ(first.Source, "/usr/bin/attacker");
  EXPECT_EQ(first.User, "root");
  EXPECT_EQ(first.PID, 4242u);
  EXPECT_EQ(first.PPID, 4241u);
  EXPECT_EQ(first.UID, 0u);
  EXPECT_EQ(first.Operation, "");
  // A date and a time parted by a blank: 10 + 1 + 8 = 19 characters, with the first dash at index
  // 4 and the blank at index 10.
  EXPECT_EQ(first.Time.size(), 19u) << first.Time;
  EXPECT_EQ(first.Time[4], '-');
  EXPECT_EQ(first.Time[10], ' ');
  const std::string line = SecLogJson(logs[1].first);
  EXPECT_EQ(line.find("\"uid\""), std::string::npos) << line;
  // The line has no user id, but alert clients learn whose process it was.
  EXPECT_EQ(logs[0].first.ActorUID, 0u);
  EXPECT_EQ(logs[1].first.ActorUID, 65534u);
  EXPECT_EQ(line.find("\"operation\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"action\":\"block\""), std::string::npos) << line;
  // The action follows the decision stored in the record, not the policy: the same policy gave
  // "block" for the first two.
  EXPECT_EQ(logs[2].first.Action, "kill");

  EXPECT_TRUE(feeder_.Has(Level::Info, "parsing ring buff event:a record of 551 bytes, 552 expected"));
  const EventCounts counts = module_->Reader()->Counts();
  // Every record counts as read, whatever becomes of it: 3 written + 1 malformed = 4.
  EXPECT_EQ(counts.Read, 4u);
  EXPECT_EQ(counts.Written, 3u);
  EXPECT_EQ(counts.Malformed, 1u);
}

TEST_F(HitReaderTest, AHitReplantsMissingAndEmptiedDecoysButNotThoseOfRemovedDirectories) {
  // The directory must exist before the policy is applied, so that it is a known decoy directory
  // when it is removed further down.
  fs::create_directories(root_ + "/srv/gone");
  ASSERT_TRUE(Apply(RansomPolicy(true, {"/srv/gone"})));
  // Three decoys in three directories, one for each kind of damage: deleted, cut to zero bytes by
  // opening it for writing, and overwritten with other content.
  const std::string deleted = DecoysIn("/usr/bin")[0];
  const std::string emptied = DecoysIn("/var/tmp")[1];
  const std::string encrypted = DecoysIn("/root/.cache")[0];
  ASSERT_TRUE(fs::remove(deleted));
  { std::ofstream{emptied}; }
  { std::ofstream(encrypted) << "ciphertext"; }
  fs::remove_all(root_ + "/srv/gone");

  Start();
  // The record names only the overwritten decoy, yet the deleted and emptied ones elsewhere must
  // come back: a walk covers all the decoy directories, not just the path that was hit.
  Hit(HitRecord(encrypted, "/usr/bin/attacker", VEXA_DECISION_BLOCK));
  ASSERT_TRUE(WaitWalks(1));
  for (const auto& path : {deleted, emptied}) {
    EXPECT_EQ(FileText(path).size(), kDecoySize) << path;
    EXPECT_EQ(ModeOf(path), 0666u) << path;
  }
  EXPECT_EQ(FileText(encrypted), "ciphertext") << "a decoy with content is not rewritten";
  EXPECT_FALSE(fs::exists(root_ + "/srv/gone"));
  // Has() compares the whole text, so the full-width brackets in this message must match byte for
  // byte. It goes to the run log, not to the feeder.
  EXPECT_TRUE(runLog_.Has(Level::Debug, "dirPath（" + root_ + "/srv/gone） error : No such file or directory"));
}

TEST_F(HitReaderTest, AStormOfHitsWakesOneWalkAndOneMoreAfterThePause) {
  ASSERT_TRUE(Apply(RansomPolicy(true)));
  Start();
  // The first hit is walked at once. The fixture's default pause is an hour, so no second walk can
  // fall within this test.
  Hit(HitRecord("/var/tmp/x", "/usr/bin/attacker", VEXA_DECISION_BLOCK));
  ASSERT_TRUE(WaitWalks(1));
  // The task now pauses: the next hit waits for it, the others are dropped.
  for (int i = 0; i < 100; ++i) Hit(HitRecord("/var/tmp/x", "/usr/bin/attacker", VEXA_DECISION_BLOCK));
  module_->Reader()->WaitIdle();
  // Of the 100 hits sent during the pause one is kept waiting and the other 99 are dropped.
  // Dropping concerns only the wake-up: the log still has 1 + 100 lines.
  EXPECT_EQ(feeder_.Count(Level::Debug, "drop event for SecUnlinkLogChannel:/var/tmp/x"), 99u);
  EXPECT_EQ(module_->ReplantWalks(), 1u);
  EXPECT_EQ(sink_.Logs().size(), 101u) << "every hit is logged";
  module_->StopReceiveLog();  // does not wait out the pause
  // Stopping discards the waiting hit instead of walking it.
  EXPECT_EQ(module_->ReplantWalks(), 1u);
}

TEST_F(HitReaderTest, TheHitThatWaitedIsWalkedAfterThePause) {
  // Replaces the fixture's module before Apply() and Start(), since the policy and the reader
  // belong to the module object. The short pause lets the second walk happen within the test.
  module_ = NewModule(std::chrono::milliseconds(50));
  ASSERT_TRUE(Apply(RansomPolicy(true)));
  Start();
  Hit(HitRecord("/var/tmp/x", "/usr/bin/attacker", VEXA_DECISION_BLOCK));
  ASSERT_TRUE(WaitWalks(1));
  const std::string decoy = DecoysIn("/var/tmp")[0];
  // Deleted only after the first walk has been counted, so the file can come back only through the
  // second.
  ASSERT_TRUE(fs::remove(decoy));
  Hit(HitRecord("/var/tmp/x", "/usr/bin/attacker", VEXA_DECISION_BLOCK));
  ASSERT_TRUE(WaitWalks(2));
  EXPECT_EQ(FileText(decoy).size(), kDecoySize);
}

TEST_F(HitReaderTest, ReceiveLogWithoutARingBufferReportsAndFails) {
  // This enforcer has loaded no ring buffer, so ReceiveLog must return false and report the reason
  // rather than start a reader.
  bpflsm::BPFEnforcer enforcer(feeder_, {});
  EXPECT_FALSE(module_->ReceiveLog(-1, enforcer, feeder_, sink_));
  EXPECT_TRUE(feeder_.Has(Level::Error,
                          "ring.NewReader(be.ObjRansomDetect.Rb) err : the ransomware ring buffer is not loaded"));
  module_->StopReceiveLog();  // safe without a reader
}

}  // namespace
}  // namespace vexa::testing
