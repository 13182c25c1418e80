#include "log/rotating_writer.h"

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    auto t = std::make_shared<Clock::time_point>(start);
    o.now = [t] { return *t += std::chrono::seconds(1); };
    return o;
  }

  testing::TempDir dir_;
};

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
  o.max_bytes = 64 * 1024;
  auto w = RotatingFileWriter::Open(Path(), o);
  ASSERT_TRUE(w.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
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
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    }
  }
  // Backups beyond five may already be gone; what is left is whole lines only.
  EXPECT_GT(lines, 0u);
}

}  // namespace
}  // namespace vexa
