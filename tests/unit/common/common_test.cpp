/*
 * Checks the shared helpers that clean text, run programs, delete listed files, format times and
 * replace files. The tests start real child processes and work in scratch directories, so effects
 * are read back from the file system and not from mocks. Tables of cases drive the text and
 * command helpers. The signal mask belongs to the thread and the umask to the process, so the
 * tests that change them put the old value back before they check the result.
 */
#include "common/common.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "log/runlog.h"
#include "support/scratch.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
const auto& ReadAll = testing::ReadFile;

// What survives is decided by character class: spaces, control characters, symbols such as + or ~,
// combining marks and non-decimal numbers go, and so do bytes that are not valid UTF-8.
TEST(TrimString, KeepsLettersDigitsHanAndPunctuationOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : {
           // The s suffix keeps the trailing NUL bytes in the string; a plain literal converted to
           // std::string would end at the first one and the case would not test them.
           Case{"/opt/a b.txt\0\0\0\0"s, "/opt/ab.txt"},
           Case{"中文-1", "中文-1"},
           Case{"a+b<c=d>e|f~g^h`i$j", "abcdefghij"},
           Case{"tab\there\nnew\rline\x7f", "tabherenewline"},
           Case{"e\xCC\x81", "e"},                                        // combining acute accent (a mark)
           Case{"\xCE\xA9\xC3\xA9\xD9\xA3", "\xCE\xA9\xC3\xA9\xD9\xA3"},  // Greek, Latin, Arabic-Indic digit
           Case{"\xE2\xBA\x80", "\xE2\xBA\x80"},                          // a CJK radical: Han script, though a symbol
           Case{"\xE2\x85\xA0", ""},          // Roman numeral one: a number, not a decimal digit
           Case{"x\xF0\x9F\x98\x80y", "xy"},  // emoji
           Case{"ok\xFF\xC3(", "ok("},        // bytes that are not UTF-8
           Case{"!?,.;:'\"()[]{}@#%&*_-/\\", "!?,.;:'\"()[]{}@#%&*_-/\\"},
           Case{"success @ a b @ c\n", "success@ab@c"},  // a script's three-part output
           Case{"值：是，否。", "值：是，否。"},              // full-width punctuation stays
           Case{"\xE3\x80\x80x", "x"},                    // ideographic space
       }) {
    EXPECT_EQ(TrimString(c.in), c.out) << c.in;
  }
}

// Output counts only if the program succeeds: "partial" is dropped because the shell exits with 1.
// The cat case shows that a child gets a fixed text on its standard input, so a program that reads
// it sees an end instead of waiting.
TEST(Commands, OutputIsStdoutAndStderrTogetherOrEmptyOnFailure) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  for (const auto& c : {
           Case{"sh", {"-c", "echo out; echo err >&2"}, "out\nerr\n"},
           Case{"cat", {}, "values written to stdin are passed to cmd's standard input"},
           Case{"sh", {"-c", "echo partial; exit 1"}, ""},
           Case{"/nonexistent/program", {}, ""},
           // Arguments reach the program as they are, never through a shell.
           Case{"echo", {"$(id)", ";", "ls"}, "$(id) ; ls\n"},
       }) {
    EXPECT_EQ(GetCommandOutputWithoutErr(c.program, c.args), c.want) << c.program;
  }
}

TEST(Commands, ChildrenStartWithNoBlockedSignals) {
  // The agent blocks the termination signals in all its threads; programs it
  // starts must not inherit that.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  // grep reads its own /proc/self/status, so the mask shown is that of the started child and not
  // of this test.
  auto status = GetCommandOutputWithoutErr("grep", {"^SigBlk", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The mask is 64 bits in hex, one per signal; an inherited SIGTERM (15) would show as
  // 0000000000004000.
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\n");
}

TEST(Commands, RunAndWaitReportsTheEndOfTheProgram) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  };
  // $$ is the shell's own process id, so the last case ends by a signal and not by an exit status.
  for (const auto& c : {Case{{"-c", "exit 0"}, ""}, Case{{"-c", "echo noise; exit 3"}, "exit status 3"},
                        Case{{"-c", "kill -KILL $$"}, "signal: killed"}}) {
    auto result = RunCommandAndWaitWithErr("sh", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.args.back();
    } else {
      ASSERT_FALSE(result) << c.args.back();
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  EXPECT_FALSE(RunCommandAndWaitWithErr("/nonexistent/program", {}));
}

TEST(DeleteFileInPathFile, DeletesListedPathsAndLogsOnlyRealFailures) {
  TempDir dir;
  const auto log = dir / "run.log";
  ASSERT_TRUE(runlog::Setup({.threshold = runlog::Level::Info, .file = log.string(), .to_stdout = false}));

  std::ofstream(dir / "a");
  std::ofstream(dir / "b");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "full");
  std::ofstream(dir / "full" / "x");
  std::ofstream(dir / "list") << (dir / "a").string() << "\n"
                              << (dir / "missing").string() << "\n"
                              << "\n"
                              << "  " << (dir / "b").string() << " \r\n"
                              << (dir / "empty").string() << "\n"
                              << (dir / "full").string();  // last line without a line feed

  DeleteFileInPathFile((dir / "list").string());

  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  // Deletion is not recursive, so a directory with content fails and stays.
  EXPECT_TRUE(fs::exists(dir / "full" / "x"));
  EXPECT_TRUE(fs::exists(dir / "list"));
  // Only the non-empty directory's failure is logged.
  auto text = ReadAll(log);
  EXPECT_NE(text.find("\tINFO\tdelete file :" + (dir / "full").string() + " has error: "), std::string::npos) << text;
  // One line feed means one record: the missing path and the blank line left no trace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

  // A missing list file is only a debug record.
  DeleteFileInPathFile((dir / "no-list").string());
  EXPECT_EQ(ReadAll(log), text);
}

TEST(DateTime, UtcTextWithMicroseconds) {
  using namespace std::chrono;
  auto when = sys_days{year{2024} / 3 / 5} + 8h + 9min + 10s + 123456us;
  auto dt = FormatDateTime(system_clock::time_point(duration_cast<system_clock::duration>(when.time_since_epoch())));
  EXPECT_EQ(dt.text, "2024-03-05T08:09:10.123456Z");
  // Whole seconds only: the 123456 microseconds show up in the text alone.
  EXPECT_EQ(dt.seconds, 1709626150);
}

TEST(WriteToFile, ReplacesTheFileWholeAndNeverFollowsALink) {
  TempDir dir;
  const auto path = dir / "probe.cfg";
  std::ofstream(path) << "much longer old content that must not survive";
  ASSERT_TRUE(WriteToFile("{\"a\":1}", path.string()));
  EXPECT_EQ(ReadAll(path), "{\"a\":1}");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A link planted at the path is replaced; its target stays untouched.
  std::ofstream(dir / "victim") << "precious";
  fs::remove(path);
  fs::create_symlink(dir / "victim", path);
  ASSERT_TRUE(WriteToFile("new", path.string()));
  EXPECT_EQ(ReadAll(dir / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadAll(path), "new");

  EXPECT_FALSE(WriteToFile("x", (dir / "no-dir" / "f").string()));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(ReplaceFile, WritesWholeWithTheMaskedModeAndLeavesNoTemporaryFile) {
  auto dir = std::filesystem::temp_directory_path() / ("vexa-replace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The 240-character name leaves little room below the 255-byte limit that common Linux file
  // systems put on a name, and the temporary name built for it must still fit.
  for (const std::string& name : {std::string("a.yaml"), std::string(240, 'n')}) {
    SCOPED_TRACE(name.size());
    const auto path = (dir / name).string();
    ASSERT_TRUE(ReplaceFile("old", path, {.mode = 0666}));
    auto replaced = ReplaceFile("new content", path, {.mode = 0666});
    ASSERT_TRUE(replaced) << replaced.error().message;
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set and restored at once. With a mask of 022
    // the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left.size(), 2u) << "no temporary file stays behind";
  EXPECT_FALSE(ReplaceFile("x", (dir / "no-dir" / "f").string(), {}));
  std::filesystem::remove_all(dir);
}

// A temporary name has a leading dot, a non-empty middle and ends in ".tmp-" plus six letters or
// digits. In ".a.tmp-b.yaml" the part after ".tmp-" is "b.yaml", also six characters, so only its
// dot tells it apart.
TEST(ReplaceFile, TellsItsTemporaryNamesFromOtherNames) {
  struct Case {
    std::string_view name;
    bool temporary;
  } cases[] = {{".a.yaml.tmp-Ab12Cd", true}, {".long.tmp-xxxxxx", true}, {"a.yaml", false},
               {".hidden.yaml", false},      {"a.yaml.tmp-Ab12Cd", false}, {".tmp-abcdef", false},
               // The cache file of a policy named ".a.tmp-b": a name, not a temporary file.
               {".a.tmp-b.yaml", false},     {".a.tmp-Ab1.Cd", false}};
  for (const auto& c : cases) EXPECT_EQ(IsReplaceFileTemporary(c.name), c.temporary) << c.name;
}

}  // namespace
}  // namespace vexa
