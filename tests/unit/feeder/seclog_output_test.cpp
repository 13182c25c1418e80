// Where security log lines go, by the logPath setting, and how they are written.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "unit/feeder/feeder_fixture.h"

namespace vexa::testing {
namespace {

// Time and the other fields are fixed and only the path and PID vary, so a test can build the same
// record again and take its SecLogJson text as the exact line to expect.
SecLog Record(const std::string& path, uint32_t pid = 10) {
  return SecLog{.Time = "2024-03-05 08:09:10",
                .Action = "Block",
                .Source = "/usr/bin/vim",
                .Path = path,
                .Operation = "write",
                .PID = pid};
}

class SecLogOutputTest : public ::testing::Test {
 protected:
  std::unique_ptr<Feeder> MakeFeeder(const std::string& log_path) {
    auto options = TestOptions(dir_);
    options.log_path = log_path;
    // The rotation settings are copied here, so a test must change rotation_ before it calls
    // MakeFeeder; a later change has no effect on that feeder.
    options.seclog_rotation = rotation_;
    return Feeder::NewFeeder(node_, node_lock_, std::move(options));
  }
  // True if either file exists, so a false result proves that neither was created.
  bool LogFilesExist() const {
    return fs::exists(dir_ / "access_control.log") || fs::exists(dir_ / "ransom_detection.log");
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in declaration
  // order and destroyed in reverse.
  RunLogCapture run_log_{dir_};
  Node node_;
  std::shared_mutex node_lock_;
  RotatingFileWriter::Options rotation_{};
};

TEST_F(SecLogOutputTest, StdoutAndNoneWriteNoFiles) {
  struct Case {
    const char* log_path;
    bool printed;
  };
  for (const auto& c : {Case{"stdout", true}, Case{"none", false}}) {
    SCOPED_TRACE(c.log_path);
    auto feeder = MakeFeeder(c.log_path);
    ASSERT_TRUE(feeder);
    StdoutCapture out(dir_ / "stdout");
    feeder->PushSecLog(Record("/a"), "access_control");
    feeder->PushSecLog(Record("/b"), "ransomware");
    // With "stdout" a module name that has no file of its own is still printed; when files are
    // selected, such a line is dropped.
    feeder->PushSecLog(Record("/c"), "other module");
    out.Restore();
    const std::string expected =
        SecLogJson(Record("/a")) + "\n" + SecLogJson(Record("/b")) + "\n" + SecLogJson(Record("/c")) + "\n";
    EXPECT_EQ(out.Text(), c.printed ? expected : "");
    EXPECT_FALSE(LogFilesExist());
    feeder->DestroyFeeder();
  }
}

TEST_F(SecLogOutputTest, AnyOtherValueWritesEachModuleToStdoutAndItsFile) {
  // The setting's value only selects the files; it is not used as a path.
  auto feeder = MakeFeeder(dir_ / "not-a-log-path");
  ASSERT_TRUE(feeder);
  EXPECT_TRUE(fs::exists(dir_ / "access_control.log"));
  EXPECT_TRUE(fs::exists(dir_ / "ransom_detection.log"));

  StdoutCapture out(dir_ / "stdout");
  feeder->PushSecLog(Record("/etc/<x>&y"), "access_control");
  feeder->PushSecLog(Record("/home/u/decoy"), "ransomware");
  // Module names match exactly, including case. This line and the one with an empty name must
  // reach neither the files nor standard output, which the full-text comparisons below check.
  feeder->PushSecLog(Record("/dropped"), "Access_Control");
  feeder->PushSecLog(Record("/dropped"), "");
  out.Restore();

  const std::string access = SecLogJson(Record("/etc/<x>&y")) + "\n";
  const std::string ransom = SecLogJson(Record("/home/u/decoy")) + "\n";
  // The expected text comes from SecLogJson itself, so comparing it with the output could not
  // reveal missing escapes; this checks them against a literal.
  EXPECT_NE(access.find(R"("/etc/\u003cx\u003e\u0026y")"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "access_control.log"), access);
  EXPECT_EQ(ReadFile(dir_ / "ransom_detection.log"), ransom);
  EXPECT_EQ(out.Text(), access + ransom);
  EXPECT_FALSE(fs::exists(dir_ / "not-a-log-path"));

  // After shutdown the handles are closed and lines are dropped.
  feeder->DestroyFeeder();
  StdoutCapture after(dir_ / "stdout-after");
  feeder->PushSecLog(Record("/late"), "access_control");
  after.Restore();
  EXPECT_EQ(after.Text(), "");
  EXPECT_EQ(ReadFile(dir_ / "access_control.log"), access);
}

TEST_F(SecLogOutputTest, FailedStdoutWriteKeepsTheLineFromTheFileAndIsLogged) {
  auto feeder = MakeFeeder("/var/log/whatever");
  ASSERT_TRUE(feeder);
  {
    // Standard output open for reading only: every write to it fails.
    StdoutCapture out(dir_ / "stdout");
    // There is no O_CREAT, so this relies on the capture having created the file. Writing to a
    // read-only descriptor fails with EBADF, which gives the "Bad file descriptor" text expected
    // in the run log.
    int read_only = ::open((dir_ / "stdout").c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(read_only, STDOUT_FILENO);
    ::close(read_only);
    feeder->PushSecLog(Record("/lost"), "access_control");
  }
  // Standard output is written first, and a failure there skips the file, so the two never
  // disagree about this line.
  EXPECT_EQ(ReadFile(dir_ / "access_control.log"), "");
  EXPECT_NE(run_log_.Text().find("\tERROR\twrite standard output: Bad file descriptor\n"), std::string::npos)
      << run_log_.Text();

  // The next line is tried normally.
  StdoutCapture out(dir_ / "stdout2");
  feeder->PushSecLog(Record("/kept"), "access_control");
  out.Restore();
  EXPECT_EQ(ReadFile(dir_ / "access_control.log"), SecLogJson(Record("/kept")) + "\n");
}

TEST_F(SecLogOutputTest, UnopenableLogFileFailsCreation) {
  auto options = TestOptions(dir_);
  options.log_path = "files";
  // Opening a file does not create its parent directory, so this open fails, and creation must
  // then return null.
  options.ransom_log = dir_ / "missing-dir/ransom_detection.log";
  EXPECT_EQ(Feeder::NewFeeder(node_, node_lock_, std::move(options)), nullptr);
  EXPECT_NE(run_log_.Text().find("\tERROR\tFailed to open " + (dir_ / "missing-dir/ransom_detection.log").string() + "\n"),
            std::string::npos);
}

TEST_F(SecLogOutputTest, ConcurrentLinesAreNeverSplit) {
  auto feeder = MakeFeeder("files");
  ASSERT_TRUE(feeder);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Line lengths up to exactly 4096 bytes with the newline.
  const std::size_t base = SecLogJson(Record("", 1)).size() + std::string(R"(,"path":"")").size() + 1;
  auto record_for = [&](int t, int i) {
    // The 16 spare bytes hold the longest prefix, "/t7/i299/" at 9 characters, so the resize below
    // only pads and never cuts it.
    const std::size_t least = base + 16;
    std::size_t target = least + static_cast<std::size_t>((t * kLines + i) * 37) % (4096 - least);
    if (i == 0) target = 4096;
    std::string path = fmt::format("/t{}/i{}/", t, i);
    path.resize(target - base, static_cast<char>('a' + t));
    return Record(path, static_cast<uint32_t>(t * kLines + i + 1));
  };
  {
    StdoutCapture out(dir_ / "stdout");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) feeder->PushSecLog(record_for(t, i), "access_control");
      });
    }
    for (auto& th : threads) th.join();
    out.Restore();

    // Threads interleave freely, so order is ignored, but a split, lost or doubled line still
    // makes the sets differ.
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLines; ++i) expected.insert(SecLogJson(record_for(t, i)));
    }
    EXPECT_EQ(SecLogJson(record_for(0, 0)).size() + 1, 4096u);
    for (const auto& text : {out.Text(), ReadFile(dir_ / "access_control.log")}) {
      auto lines = SplitLines(text);
      EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected);
    }
  }
  feeder->DestroyFeeder();
}

TEST_F(SecLogOutputTest, SecurityLogRotatesBeforeALineWouldPassTheLimit) {
  const std::string line = SecLogJson(Record("/p", 1)) + "\n";
  // Must be set before MakeFeeder. Three lines reach the limit exactly without rotating; the
  // fourth would pass it, so it goes to a new file.
  rotation_.max_bytes = line.size() * 3;  // three lines fit
  auto feeder = MakeFeeder("files");
  ASSERT_TRUE(feeder);
  StdoutCapture out(dir_ / "stdout");
  for (int i = 0; i < 4; ++i) feeder->PushSecLog(Record("/p", 1), "access_control");
  out.Restore();

  std::vector<fs::path> rotated;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // The active access_control.log has no timestamp in its name and does not match, so only
    // rotated files are collected.
    if (std::regex_match(e.path().filename().string(),
                         std::regex(R"(access_control-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)"))) {
      rotated.push_back(e.path());
    }
  }
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadFile(rotated[0].string()), line + line + line);
  EXPECT_EQ(ReadFile(dir_ / "access_control.log"), line);
  feeder->DestroyFeeder();
}

}  // namespace
}  // namespace vexa::testing
