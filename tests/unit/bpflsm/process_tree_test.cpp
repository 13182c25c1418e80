// Process-table seeding into a real hash map of proc_pool's shape, status
// parsing on fixture files, and the monitor-record handling.
#include "module/processtree/process_tree.h"

#include <bpf/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bpf_fixture.h"

namespace vexa::processtree {
namespace {

namespace fs = std::filesystem;
using bpflsm::MakePathKey;
using bpflsm::MapShape;
using bpflsm::ProcessTreeValue;
using bpflsm::UniqueFd;
using vexa::testing::CaptureReporter;
using vexa::testing::ScratchDir;

// Runs the process-table code against a real kernel hash map, so the tests need the right to
// create BPF maps. Rows get in through Put or SeedProcPool, the code under test changes them, and
// Entry reads them back by pid. FakeProc supplies the proc tree for the status and most seeding
// tests, while the exit tests pass the bytes built by Record straight to HandleRecord, with no
// ring buffer between. If the map cannot be made, NewProcPool records a test failure and returns
// an empty UniqueFd instead of ending the test.
UniqueFd NewProcPool() {
  auto map = bpflsm::CreateMap(MapShape{BPF_MAP_TYPE_HASH, "proc_pool", 4, sizeof(ProcessTreeValue), 8192});
  EXPECT_TRUE(map) << map.error().message;
  return map ? std::move(*map) : UniqueFd();
}

// The lookup copies the row, so the result is a snapshot: after the code under test has run, a
// test has to call Entry again to see changes. A missing row, like any other failed lookup, gives
// nullopt.
std::optional<ProcessTreeValue> Entry(int fd, int32_t pid) {
  ProcessTreeValue value{};
  if (bpf_map_lookup_elem(fd, &pid, &value) != 0) return std::nullopt;
  return value;
}

void Put(int fd, int32_t pid, int32_t ppid, std::string_view path, int32_t trust = 0, std::string_view trustPath = "") {
  ProcessTreeValue value{};
  value.Ppid = ppid;
  value.IsTrust = trust;
  // Trust and version go together: trust 1 gives version 7, trust 0 gives version 0, even when a
  // trust path is passed.
  value.Version = trust ? 7 : 0;
  bpflsm::CopyText(value.PidPath, path);
  bpflsm::CopyText(value.TrustPath, trustPath);
  // BPF_ANY inserts or overwrites, which lets a test replace a row that SetUp wrote. A failed
  // assertion here leaves only Put; the calling test goes on.
  ASSERT_EQ(bpf_map_update_elem(fd, &pid, &value, BPF_ANY), 0);
}

// A /proc look-alike: <root>/<pid>/status and <root>/<pid>/exe.
class FakeProc {
 public:
  void Process(std::string_view name, std::string status, std::string exe) {
    fs::path dir = fs::path(root_.path()) / name;
    fs::create_directories(dir);
    std::ofstream(dir / "status") << status;
    // An empty exe leaves the link out. Creating a symlink does not check its target, so paths
    // such as /usr/bin/appd need not exist on the host.
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
  }
  const std::string& root() const { return root_.path(); }

 private:
  ScratchDir root_;
};

TEST(ReadStatusInfoTest, FindsTheFirstNumberAfterTheKey) {
  FakeProc proc;
  proc.Process("41", "Name:\tsh\nTgid:\t41\nPPid:\t  7 \nTracerPid:\t0\n", "");
  proc.Process("42", "Name:\tx\nTgid:\tabc\nPPid:\n", "");
  const struct {
    int pid;
    std::string key;
    std::optional<int64_t> value;  // nullopt: an error
  } cases[] = {
      {41, "Tgid:", 41},
      {41, "PPid:", 7},      // runs of blanks around the value
      {42, "Tgid:", 0},      // a field that is no number gives 0
      {42, "PPid:", std::nullopt},  // a key line without a value does not count
      {41, "Uid:", std::nullopt},
      {43, "Tgid:", std::nullopt},  // no status file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pid << " " << c.key);
    auto got = readStatusInfo(c.pid, c.key, proc.root());
    // Presence is compared first and ends the test on a mismatch, so the dereference below only
    // happens when there is a value.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << (got ? "" : got.error().message);
    if (c.value) {
      EXPECT_EQ(*got, *c.value);
    }
  }
  EXPECT_EQ(readStatusInfo(41, "Uid:", proc.root()).error().message, "can not find pid:41 ppid");
}

TEST(SeedProcPoolTest, SeedsProcessesFromAProcTree) {
  FakeProc proc;
  // 300 characters, more than the 256 bytes of PidPath, to exercise the cut.
  const std::string longExe = "/" + std::string(299, 'e');
  proc.Process("100", "Tgid:\t100\nPPid:\t1\n", "/usr/bin/appd");
  proc.Process("101", "Tgid:\t100\nPPid:\t1\n", "/usr/bin/appd");  // a thread of 100
  proc.Process("102", "Tgid:\t102\nPPid:\t2\n", "");               // kernel thread: no exe link
  proc.Process("103", "Tgid:\t103\nPPid:\t1\n", "/usr/bin/seen");  // the kernel wrote it first
  proc.Process("108", "Tgid:\t108\n", "/usr/bin/orphan");          // no PPid line
  proc.Process("104", "Tgid:\t104\nPPid:\t100\n", longExe);
  proc.Process("self", "Tgid:\t105\nPPid:\t1\n", "/usr/bin/self");  // not a process id
  proc.Process("106", "PPid:\t1\n", "/usr/bin/notgid");
  std::ofstream(fs::path(proc.root()) / "107") << "a file, not a directory";
  // Starts (field 22 of stat), which the kernel compares to tell a parent
  // from a process that got its id again; a name may hold ") (".
  std::ofstream(fs::path(proc.root()) / "100" / "stat")
      << "100 (ap) (pd) S 1 100 100 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 4242 1000 10 0\n";
  std::ofstream(fs::path(proc.root()) / "104" / "stat") << "104 (x) S 100 104 104 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000\n";

  UniqueFd pool = NewProcPool();
  // An entry the kernel wrote before the seeding reached the process is newer
  // than what /proc showed: it is kept whole, its flags included.
  Put(pool.get(), 103, 55, "/usr/bin/probed", 1, "/etc/app");
  const int32_t kProbed = 103;
  ProcessTreeValue probed = *Entry(pool.get(), kProbed);
  // Put takes no flags, so the row is read back, changed and written again as a whole.
  probed.Flags = PROC_FLAG_TAINTED;
  // BPF_EXIST fails unless the key is already there, so this can only change the row made by Put,
  // not create one.
  ASSERT_EQ(bpf_map_update_elem(pool.get(), &kProbed, &probed, BPF_EXIST), 0);
  SeedProcPool(pool.get(), proc.root());

  auto appd = Entry(pool.get(), 100);
  ASSERT_TRUE(appd);
  EXPECT_EQ(bpflsm::KeyText(appd->PidPath), "/usr/bin/appd");
  EXPECT_EQ(appd->Ppid, 1);
  EXPECT_EQ(appd->IsTrust, 0);
  EXPECT_EQ(appd->Version, 0);
  EXPECT_EQ(bpflsm::KeyText(appd->TrustPath), "");
  // The name in this stat line is "ap) (pd", so fields can be counted only from the last ")": the
  // S behind it is field 3 and 4242 is field 22.
  EXPECT_EQ(appd->Start, 4242u);
  EXPECT_EQ(appd->ParentStart, 0u) << "no stat of process 1 here";
  auto child = Entry(pool.get(), 104);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Start, 5000u);
  // The PPid of 104 is 100, and the stat of 100 gives 4242. Process 100 itself got 0 above because
  // its parent has no stat file.
  EXPECT_EQ(child->ParentStart, 4242u);

  EXPECT_FALSE(Entry(pool.get(), 101)) << "threads are not seeded";
  EXPECT_FALSE(Entry(pool.get(), 102)) << "kernel threads are not seeded";
  // 105 is the Tgid inside the status of "self"; the directory name has to be a number before its
  // content counts.
  EXPECT_FALSE(Entry(pool.get(), 105));
  // A status without a Tgid line means no row, whereas a missing PPid line (108 below) still gives
  // a row, with parent -1.
  EXPECT_FALSE(Entry(pool.get(), 106));

  auto orphan = Entry(pool.get(), 108);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->Ppid, -1);

  auto kept = Entry(pool.get(), 103);
  ASSERT_TRUE(kept);
  EXPECT_EQ(bpflsm::KeyText(kept->PidPath), "/usr/bin/probed");
  EXPECT_EQ(kept->Ppid, 55);
  EXPECT_EQ(kept->IsTrust, 1);
  EXPECT_EQ(kept->Flags, uint32_t{PROC_FLAG_TAINTED});

  auto longer = Entry(pool.get(), 104);
  ASSERT_TRUE(longer);
  // The path fills the field to its last byte, so the view needs an explicit length; reading up to
  // a NUL would run past the array.
  EXPECT_EQ(std::string_view(longer->PidPath, sizeof(longer->PidPath)), longExe.substr(0, 256)) << "cut, no NUL";
  EXPECT_EQ(longer->Ppid, 100);
}

TEST(SeedProcPoolTest, SeedsThisProcessButNotItsThreadsFromTheRealProc) {
  UniqueFd pool = NewProcPool();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!done) std::this_thread::yield();
  });
  while (tid == 0) std::this_thread::yield();
  // The worker must be alive and its id published while the table is seeded, or the missing row
  // checked at the end would prove nothing.
  SeedProcPool(pool.get());
  // The worker spins until this is set, so it has to come before the join.
  done = true;
  worker.join();

  auto self = Entry(pool.get(), ::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Ppid, ::getppid());
  EXPECT_EQ(bpflsm::KeyText(self->PidPath), fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(Entry(pool.get(), tid));
}

TEST(SeedProcPoolTest, AnUnreadableProcLeavesTheTableAlone) {
  UniqueFd pool = NewProcPool();
  SeedProcPool(pool.get(), "/nonexistent-proc");
  int32_t key = 0;
  // Asked with a null key, the call returns the first key of the map; failure here means that the
  // table has no entry.
  EXPECT_NE(bpf_map_get_next_key(pool.get(), nullptr, &key), 0);
}

// Lays out a monitor record as raw bytes in host order: three 32-bit numbers, 12 bytes, with the
// event id last. Event 1 is the exit.
std::vector<uint8_t> Record(int32_t pid, int32_t ppid, int32_t event) {
  bpflsm::MonitorEvents e{pid, ppid, event};
  std::vector<uint8_t> bytes(sizeof(e));
  std::memcpy(bytes.data(), &e, sizeof(e));
  return bytes;
}

// Each test starts with a fresh map holding a small process tree. The reader is not started in
// these tests: HandleRecord is called directly, so its effects can be checked as soon as it
// returns.
class MonitorRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1 <- 10 (exits) <- 20, 21; 30 elsewhere.
    Put(pool_.get(), 10, 1, "/usr/bin/appd", 0, "/etc/app");
    Put(pool_.get(), 20, 10, "/usr/bin/child");
    Put(pool_.get(), 21, 10, "/usr/bin/child2");
    Put(pool_.get(), 30, 1, "/usr/bin/other");
  }
  UniqueFd pool_ = NewProcPool();
  CaptureReporter reporter_;
  // Members are built in declaration order and destroyed in reverse, so the map and the reporter
  // exist before the reader and outlive it. Keep this order.
  ProcessEventReader reader_{pool_.get(), reporter_};
};

TEST_F(MonitorRecordTest, RecordsOtherThanExitChangeNothing) {
  for (int32_t id : {0, 2}) reader_.HandleRecord(Record(10, 1, id));
  EXPECT_TRUE(Entry(pool_.get(), 10));
  EXPECT_EQ(Entry(pool_.get(), 20)->Ppid, 10);
  EXPECT_TRUE(reporter_.lines.empty());
}

TEST_F(MonitorRecordTest, ShortRecordsAreReportedAndSkipped) {
  auto bytes = Record(10, 1, 1);
  // One byte short of the 12, which cuts into the event id at the end of the record.
  bytes.resize(11);
  reader_.HandleRecord(bytes);
  EXPECT_TRUE(reporter_.Has(runlog::Level::Warn, "parsing ring buff event:record of 11 bytes, want 12"));
  EXPECT_TRUE(Entry(pool_.get(), 10)) << "nothing was done with it";
}

TEST_F(MonitorRecordTest, ExitHandsChildrenToTheGrandparent) {
  reader_.HandleRecord(Record(10, 1, 1));
  EXPECT_FALSE(Entry(pool_.get(), 10));
  for (int32_t child : {20, 21}) {
    auto entry = Entry(pool_.get(), child);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Ppid, 1);
    // The exiting process was not trusted but carried a trust path: the
    // children get it, marked trusted for no version.
    EXPECT_EQ(entry->IsTrust, 1);
    EXPECT_EQ(entry->Version, 0);
    EXPECT_EQ(bpflsm::KeyText(entry->TrustPath), "/etc/app");
  }
  auto other = Entry(pool_.get(), 30);
  ASSERT_TRUE(other);
  // Process 30 already had parent 1, the pid that 20 and 21 are handed to; only rows whose parent
  // was the exiting process may receive its trust path.
  EXPECT_EQ(other->IsTrust, 0);
  EXPECT_TRUE(reporter_.lines.empty());
}

TEST_F(MonitorRecordTest, ExitOfATrustedProcessPassesNoTrust) {
  // Overwrites the row from SetUp with the same parent and paths, so only trust and its version
  // differ from the previous test.
  Put(pool_.get(), 10, 1, "/usr/bin/appd", 1, "/etc/app");
  reader_.HandleRecord(Record(10, 1, 1));
  auto child = Entry(pool_.get(), 20);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Ppid, 1);
  EXPECT_EQ(child->IsTrust, 0);
  EXPECT_EQ(bpflsm::KeyText(child->TrustPath), "");
}

TEST_F(MonitorRecordTest, ExitOfAnUnknownProcessIsReported) {
  reader_.HandleRecord(Record(99, 1, 1));
  EXPECT_TRUE(reporter_.Has(runlog::Level::Warn, "can not get pid info from map, pid=99"));
  EXPECT_EQ(Entry(pool_.get(), 20)->Ppid, 10);
}

TEST(ProcessEventReaderTest, StartsOnARingBufferAndStopsCleanly) {
  // A ring buffer has no keys or values, so both sizes are 0, and the last number is its size in
  // bytes. The kernel wants a power of two that is a multiple of the page size: 262144 is 64 pages
  // of 4096.
  auto ring = bpflsm::CreateMap(MapShape{BPF_MAP_TYPE_RINGBUF, "rb", 0, 0, 262144});
  ASSERT_TRUE(ring) << ring.error().message;
  UniqueFd pool = NewProcPool();
  CaptureReporter reporter;
  {
    ProcessEventReader reader(pool.get(), reporter);
    auto started = reader.Start(ring->get());
    ASSERT_TRUE(started) << started.error().message;
    reader.Stop();
  }
  // CaptureReporter takes no lock, so its lines are read only after the reader has been stopped
  // and destroyed.
  EXPECT_TRUE(reporter.Has(runlog::Level::Warn, "ring Buffer closed, exiting ReceiveLog reader stopped"));

  ProcessEventReader broken(pool.get(), reporter);
  // The descriptor is a valid map, so the refusal comes from the map's type.
  EXPECT_FALSE(broken.Start(pool.get())) << "a hash map is no ring buffer";
}

}  // namespace
}  // namespace vexa::processtree
