/*
 * Exercises the rotating log writer on real files in a temporary directory. A write that would
 * pass the size limit first moves the current file to a backup with a time in its name, and
 * RemoveOldBackups then thins the backups by number and age. The tests replace the clock and the
 * limit through the options to make this repeatable. Further tests cover concurrent writers, a log
 * file that disappears while open, and a write that the kernel cuts short.
 */
#include "log/rotating_writer.h"

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <fcntl.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class RotatingWriterTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_ / "run.log").string(); }

  // Everything in the directory except run.log counts as a backup, so a stray file would be
  // noticed too. Sorting by name also sorts by time, because the time is written from the year
  // down to the milliseconds.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      auto name = e.path().filename().string();
      if (name != "run.log") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const fs::path& p) { return testing::ReadFile(p); }

  // A clock that moves one second per call, so every rotation has its own name.
  static RotatingFileWriter::Options SmallOptions(Clock::time_point start) {
    RotatingFileWriter::Options o;
    o.max_bytes = 100;
    // The writer and its cleaning task both read the clock.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // The lambda may be copied with the options, so the counter is shared through a pointer and
    // all copies go on from the same tick. It is atomic because two threads may call it at once.
    o.now = [start, ticks] { return start + std::chrono::seconds(ticks->fetch_add(1) + 1); };
    return o;
  }

  testing::TempDir dir_;
};

// 60 + 60 bytes would pass the limit of 100, so the rotation comes before the second write. Each
// write thus stays whole in one file.
TEST_F(RotatingWriterTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  auto w = RotatingFileWriter::Open(Path(), SmallOptions(Clock::now()));
  ASSERT_TRUE(w.has_value()) << w.error().message;
  std::string first(60, 'a'), second(60, 'b');
  ASSERT_TRUE((*w)->Write(first));
  ASSERT_TRUE((*w)->Write(second));

  EXPECT_EQ(Read(Path()), second);
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(run-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
      << backups[0];
  EXPECT_EQ(Read(dir_ / backups[0]), first);
}

// The 90 bytes already in the file count from the start. Ten more reach exactly 100, which is
// still allowed, and the next single byte causes the rotation.
TEST_F(RotatingWriterTest, AppendsToAnExistingFileAndCountsItsSize) {
  std::ofstream(Path()) << std::string(90, 'x');
  auto w = RotatingFileWriter::Open(Path(), SmallOptions(Clock::now()));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write(std::string(10, 'y')));
  EXPECT_EQ(Read(Path()), std::string(90, 'x') + std::string(10, 'y'));
  ASSERT_TRUE((*w)->Write("z"));
  EXPECT_EQ(Read(Path()), "z");
  EXPECT_EQ(Backups().size(), 1u);
}

// 101 bytes would not fit even into an empty file, so the write fails without a rotation. The
// writer stays usable and takes exactly 100.
TEST_F(RotatingWriterTest, RefusesASingleWriteOverTheLimit) {
  auto w = RotatingFileWriter::Open(Path(), SmallOptions(Clock::now()));
  ASSERT_TRUE(w.has_value());
  auto r = (*w)->Write(std::string(101, 'a'));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(Backups().empty());
  EXPECT_TRUE((*w)->Write(std::string(100, 'a')));
}

TEST_F(RotatingWriterTest, KeepsTheFiveNewestBackups) {
  auto w = RotatingFileWriter::Open(Path(), SmallOptions(Clock::now()));
  ASSERT_TRUE(w.has_value());
  // Two writes of 60 bytes never fit together, so each one after the first rotates. Eight writes
  // leave a to g in seven backups, and the cleaning has to remove a and b.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE((*w)->Write(std::string(60, static_cast<char>('a' + i))));
  (*w)->RemoveOldBackups();
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 5u);
  // Names sort by time; the survivors hold the five newest rotated contents (b..f was
  // rotated out by c..g; the current file holds h).
  for (std::size_t i = 0; i < backups.size(); ++i) {
    EXPECT_EQ(Read(dir_ / backups[i]), std::string(60, static_cast<char>('c' + i))) << backups[i];
  }
}

// With the clock fixed, the two backups are exactly 31 days and one day old, one on each side of
// the age limit. The file run-notatime.log looks like a backup but has no readable time in its
// name, and must be left alone.
TEST_F(RotatingWriterTest, RemovesBackupsOlderThanTheAgeLimitAndLeavesOtherFiles) {
  auto now = Clock::now();
  std::ofstream(dir_ / fs::path(RotatingFileWriter::BackupName(Path(), now - std::chrono::hours(24 * 31))).filename())
      << "old";
  std::ofstream(dir_ / fs::path(RotatingFileWriter::BackupName(Path(), now - std::chrono::hours(24))).filename())
      << "young";
  std::ofstream(dir_ / "run-notatime.log") << "other";
  RotatingFileWriter::Options o;
  o.now = [now] { return now; };
  auto w = RotatingFileWriter::Open(Path(), o);
  ASSERT_TRUE(w.has_value());
  (*w)->RemoveOldBackups();
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  std::set<std::string> contents;
  for (auto& b : backups) contents.insert(Read(dir_ / b));
  EXPECT_EQ(contents, (std::set<std::string>{"young", "other"}));
}

TEST_F(RotatingWriterTest, ConcurrentWritesNeverSplitALine) {
  RotatingFileWriter::Options o;
  // The 8000 lines of 201 bytes make 1,608,000 bytes. A file holds 326 of them, so the threads
  // cross about 24 rotations while they write.
  o.max_bytes = 64 * 1024;
  auto w = RotatingFileWriter::Open(Path(), o);
  ASSERT_TRUE(w.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      std::string line = std::string(200, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE((*w)->Write(line));
    });
  }
  for (auto& th : threads) th.join();
  std::size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      ASSERT_EQ(line.size(), 200u);
      // Each thread repeats one letter, so a line with two different letters would come from two
      // writes mixed together.
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    }
  }
  // Backups beyond five may already be gone; what is left is whole lines only.
  EXPECT_GT(lines, 0u);
}

// Standard error of this process captured into a file while in scope.
class StderrCapture {
 public:
  // The original descriptor is duplicated first, as dup2 then replaces it. The file's own
  // descriptor can be closed at once, because standard error keeps the file open.
  explicit StderrCapture(const fs::path& file) : saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The loss is reported once for each event and not for each write: "two" finds the directory gone
// and reports it, "three" goes silently into the new file, and "four" reports the rename. That
// makes the two lines counted at the end. The capture file lies outside the log directory and so
// survives its removal.
TEST_F(RotatingWriterTest, ARemovedDirectoryAndFileAreMadeAgainAndTheLossReportedOnce) {
  const std::string path = (dir_ / "log/run.log").string();
  fs::create_directory(dir_ / "log");
  auto w = RotatingFileWriter::Open(path, SmallOptions(Clock::now()));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("one\n"));
  {
    StderrCapture err(dir_ / "stderr");
    fs::remove_all(dir_ / "log");
    ASSERT_TRUE((*w)->Write("two\n"));
    ASSERT_TRUE((*w)->Write("three\n"));
    // A file put in its place by someone else is not written through the old descriptor either.
    fs::rename(path, dir_ / "moved.log");
    ASSERT_TRUE((*w)->Write("four\n"));
  }
  EXPECT_EQ(Read(path), "four\n");
  EXPECT_EQ(Read(dir_ / "moved.log"), "two\nthree\n");
  const std::string err = Read(dir_ / "stderr");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find(path + " was removed or replaced"), std::string::npos) << err;
}

// A full disk seen through the file size limit: the kernel writes what fits,
// then refuses the rest.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Passing the limit raises SIGXFSZ, which would end the process by default. With the signal
    // ignored, the write returns an error instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the old handler returns, so no signal can reach that handler in
  // between.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// The first line has 8 bytes, so the limit of 18 lets 10 of the 49 bytes of the second through
// before the kernel refuses the rest. The failed write has to take those 10 back, or the third
// line would be joined to a fragment and neither would parse.
TEST_F(RotatingWriterTest, AWriteCutShortLeavesNoFragmentBeforeTheNextLine) {
  RotatingFileWriter::Options o;
  o.max_bytes = 1024;
  auto w = RotatingFileWriter::Open(Path(), o);
  ASSERT_TRUE(w.has_value());
  const std::string first = "{\"a\":1}\n";
  const std::string cut = "{\"b\":\"" + std::string(40, 'x') + "\"}\n";
  const std::string last = "{\"c\":3}\n";
  ASSERT_TRUE((*w)->Write(first));
  {
    FileSizeLimit limit(first.size() + 10);
    EXPECT_FALSE((*w)->Write(cut));
  }
  ASSERT_TRUE((*w)->Write(last));
  EXPECT_EQ(Read(Path()), first + last);
}

}  // namespace
}  // namespace vexa
