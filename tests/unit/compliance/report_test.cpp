/*
 * Checks compliance reports from exact text up to files on disk. Formatting tests compare time
 * stamps, table rows and filled counters as literal strings. File tests create a report, write to
 * it and then have its counters filled in, or take rollback files through reserving a name,
 * finding the newest and retiring it. A RollbackName keeps its name taken while the object lives,
 * so the inner scopes in those tests are part of what they check. The relative ../compliance paths
 * depend on the working directory that TempTree sets, so each file test builds its tree first.
 */
#include "module/compliance/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "unit/compliance/temp_tree.h"

namespace vexa::compliance {
namespace {

namespace fs = std::filesystem;
using vexa::testing::TempTree;

TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving time applies on that date. With
  // a fixed 0 or 1 the hour could come back shifted by one when the time is formatted locally.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Gives files distinct ages without waiting between writes. An ASSERT in a helper ends the helper
// alone, so a calling test goes on with the failure recorded.
void SetMtime(const fs::path& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ReportTimes, NamesAndHeadsUseLocalTimeZeroPadded) {
  const TimePoint t = LocalTime(2024, 3, 5, 8, 9, 10);
  EXPECT_EQ(FormatNameTime(t), "2024-03-05_08_09_10");
  EXPECT_EQ(FormatHeadTime(t), "2024-03-05 08:09:10");
}

TEST(ReportRows, ColumnHeaderRowHasFixedWidths) {
  // Padding counts display columns, two for a Han character: 序号 takes 4 and gets 6 spaces to fill
  // 10, 检测项 takes 6 and gets 94 to fill 100. The next two columns are 20 wide, and so is the last,
  // which has no space after its bar.
  EXPECT_EQ(FormatRow("序号", "检测项", "基线值", "实际值", "检测结果"),
            " 序号" + std::string(6, ' ') + "| 检测项" + std::string(94, ' ') + "| 基线值" + std::string(14, ' ') +
                "| 实际值" + std::string(14, ' ') + "|检测结果" + std::string(12, ' ') + "\n");
}

// The first placeholder found in a line decides what is replaced there, and then each occurrence
// of that one word changes. So "count count" with a total of 7 gives "7 7", while "count
// failCount" keeps its second word. Matching is by substring and minds case: "account" becomes
// "ac5", but "failCount" holds no lower-case "count".
TEST(ReportCounters, ReplacesTheFirstPlaceholderOfEachLine) {
  struct Case {
    const char* name;
    std::string content;
    int total, succeeded, failed;
    std::string expected;
  };
  // The numbers are total, succeeded and failed. The rate is succeeded over total with two
  // decimals, so 2 of 3 gives 66.67, and a total of 0 gives 0.00 instead of a division by zero.
  const Case cases[] = {
      {"counter lines", "a\tcount\nb\tfailCount\nc\tsuccCount\nd\tsuccPercent%\n", 3, 2, 1,
       "a\t3\nb\t1\nc\t2\nd\t66.67%\n"},
      {"nothing counted", "d\tsuccPercent%\n", 0, 0, 0, "d\t0.00%\n"},
      {"every occurrence", "count count\n", 7, 0, 7, "7 7\n"},
      {"first word only", "count failCount\n", 4, 1, 3, "4 failCount\n"},
      {"a row containing the word", " A1| account| x|\n", 5, 5, 0, " A1| ac5| x|\n"},
      {"line without placeholder", "plain\n\n", 1, 1, 0, "plain\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceCounters(c.content, c.total, c.succeeded, c.failed), c.expected) << c.name;
  }
}

TEST(ReportHead, RollbackRateLineAfterCounting) {
  // The head is built with its placeholders still in it, and the counters go in as a second step;
  // 1 success out of 2 yields the 50.00% line. Looking for a newline on both sides of a text
  // proves that it fills a whole line.
  const std::string head = BuildResultHead(JobKind::Rollback, "/t", "/c", "2024-03-05 08:09:10");
  const std::string filled = ReplaceCounters(head, 2, 1, 1);
  EXPECT_NE(filled.find("\n成功率：\t50.00%\n"), std::string::npos) << filled;
  EXPECT_NE(filled.find("\n回退时间：\t2024-03-05 08:09:10\n"), std::string::npos) << filled;
  EXPECT_NE(filled.find("\n回退模板：\t基础模板(/t)\n"), std::string::npos) << filled;
  // Both banners come out 164 columns wide: 80 + 4 + 80 around the two-character title and 78 + 8
  // + 78 around the four-character one.
  EXPECT_TRUE(filled.starts_with(std::string(80, '=') + "概览" + std::string(80, '=') + "\n"));
  EXPECT_TRUE(filled.ends_with(std::string(78, '=') + "回退详情" + std::string(78, '=') + "\n"));
}

TEST(ReportFiles, SameSecondGivesEachJobItsOwnReport) {
  TempTree tree;
  const TimePoint t = LocalTime(2024, 3, 5, 8, 9, 10);
  ReportFile first = createFileByPrefix("scan", t);
  ASSERT_TRUE(first.fd);
  EXPECT_EQ(first.path, "../compliance/log/scan_2024-03-05_08_09_10");
  // This content shows later that the second creation neither truncated nor reused the first job's
  // file.
  ASSERT_EQ(::write(first.fd.get(), "first\n", 6), 6);

  ReportFile second = createFileByPrefix("scan", t);
  ASSERT_TRUE(second.fd);
  // The stamp has a resolution of one second, so a name already on disk gets a numeric suffix,
  // starting at _1.
  EXPECT_EQ(second.path, "../compliance/log/scan_2024-03-05_08_09_10_1");
  EXPECT_EQ(tree.Read("compliance/log/scan_2024-03-05_08_09_10"), "first\n");
}

TEST(ReportFiles, CountingRewritesTheReportInPlace) {
  TempTree tree;
  ReportFile report = createFileByPrefix("repair", LocalTime(2024, 3, 5, 8, 9, 10));
  ASSERT_TRUE(report.fd);
  const std::string text = "total\tcount\nrate\tsuccPercent%\n";
  ASSERT_EQ(::write(report.fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The descriptor's offset stands at the end of the text after the write above, yet the counters
  // have to be found from the start of the file.
  ASSERT_TRUE(replaceResultHead(3, 2, 1, report.fd.get(), report.path));
  EXPECT_EQ(testing::ReadFile(report.path), "total\t3\nrate\t66.67%\n");
}

// A descriptor of -1 stands for a job that has no open report. The call still succeeds: a missing
// path is created empty, and an existing file keeps its content.
TEST(ReportFiles, WithoutAReportCountingLeavesAnEmptyFileButNeverOverwrites) {
  TempTree tree;
  ASSERT_TRUE(replaceResultHead(1, 1, 0, -1, "../compliance/log/absent"));
  EXPECT_TRUE(fs::exists(tree / "compliance/log/absent"));
  EXPECT_EQ(tree.Read("compliance/log/absent"), "");

  tree.Write("compliance/log/other", "another job's report\n");
  ASSERT_TRUE(replaceResultHead(1, 1, 0, -1, "../compliance/log/other"));
  EXPECT_EQ(tree.Read("compliance/log/other"), "another job's report\n");
}

// The caller gets an empty descriptor together with the intended path, so the path alone doesn't
// prove that a report exists.
TEST(ReportFiles, CreationFailureStillGivesThePath) {
  TempTree tree;
  fs::remove_all(tree / "compliance/log");
  ReportFile report = createFileByPrefix("scan", LocalTime(2024, 3, 5, 8, 9, 10));
  EXPECT_FALSE(report.fd);
  EXPECT_EQ(report.path, "../compliance/log/scan_2024-03-05_08_09_10");
}

// A name counts as taken while a live RollbackName holds it, although no file has been created
// yet, or when a file or its dot-prefixed retired form is on disk. At the end, the plain name and
// the retired _1 are both occupied, so the next free one is _2.
TEST(RollbackFiles, NamesAreAbsoluteAndNeverShared) {
  TempTree tree;
  const TimePoint t = LocalTime(2024, 3, 5, 8, 9, 10);
  const std::string base = (tree / "compliance/rollback/base_2024-03-05_08_09_10").string();
  {
    RollbackName first = createRollbackFile("base", t);
    EXPECT_EQ(first.path(), base);
    // A repair running at the same time gets another name.
    RollbackName second = createRollbackFile("base", t);
    EXPECT_EQ(second.path(), base + "_1");
  }
  // Released and never created: the name is free again.
  EXPECT_EQ(createRollbackFile("base", t).path(), base);

  // A file on disk, or its retired form, keeps the name taken.
  tree.Write("compliance/rollback/base_2024-03-05_08_09_10", "x");
  tree.Write("compliance/rollback/.base_2024-03-05_08_09_10_1", "x");
  EXPECT_EQ(createRollbackFile("base", t).path(), base + "_2");
}

// Candidates must be regular files named by the template, an underscore, a full time stamp and an
// optional number. All the decoys have newer modification times than the two real files, so
// accepting one by mistake would change the result.
TEST(RollbackFiles, LatestIsTheNewestOfTheTemplateItselfAndRetiringMovesOn) {
  TempTree tree;
  const auto dir = tree / "compliance/rollback";
  struct File {
    const char* name;
    std::time_t mtime;
  };
  for (File f : {File{"base_2024-03-05_08_09_10", 100}, File{"base_2024-03-05_08_09_11_1", 300},
                 // Other templates' files and files that are no rollback file at all.
                 File{"base2_2024-03-05_08_09_12", 500}, File{"base_x_2024-03-05_08_09_12", 500},
                 File{"base_2024-03-05_08_09_1x", 500}, File{"base_2024-03-05_08_09_12.bak", 500},
                 File{".base_2024-03-05_08_09_13", 900}, File{"other", 800}}) {
    tree.Write(std::string("compliance/rollback/") + f.name, "x");
    SetMtime(dir / f.name, f.mtime);
  }
  // A directory with a perfectly valid name and the newest time of all must still be passed over.
  fs::create_directory(dir / "base_2024-03-05_08_09_14");
  SetMtime(dir / "base_2024-03-05_08_09_14", 1000);

  {
    auto latest = findLatestRollbackFileByTemplate("base");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->path(), (dir / "base_2024-03-05_08_09_11_1").string());
    // While one rollback holds it, a rollback running at the same time gets the next one.
    auto concurrent = findLatestRollbackFileByTemplate("base");
    ASSERT_TRUE(concurrent);
    EXPECT_EQ(concurrent->path(), (dir / "base_2024-03-05_08_09_10").string());
    // With both files held, the result is a value with an empty path, not an error.
    EXPECT_EQ(findLatestRollbackFileByTemplate("base").value().path(), "");
    // Retiring renames the file with a leading dot, which takes it out of later searches. The
    // other file becomes available again when the scope ends and its holder goes away.
    backRollbackFile(latest->path());
  }
  EXPECT_TRUE(fs::exists(dir / ".base_2024-03-05_08_09_11_1"));
  EXPECT_EQ(findLatestRollbackFileByTemplate("base").value().path(), (dir / "base_2024-03-05_08_09_10").string());
  // A template whose name another one begins with keeps its own files.
  EXPECT_EQ(findLatestRollbackFileByTemplate("base2").value().path(), (dir / "base2_2024-03-05_08_09_12").string());
  // "bas" is a prefix of existing file names but matches none, since the stamp has to follow the
  // template name directly.
  EXPECT_EQ(findLatestRollbackFileByTemplate("bas").value().path(), "");
  EXPECT_EQ(findLatestRollbackFileByTemplate("none").value().path(), "");
}

// A missing directory yields no value at all, which callers can tell apart from the empty path
// that means no file was found.
TEST(RollbackFiles, UnreadableDirectoryIsAnError) {
  TempTree tree;
  fs::remove_all(tree / "compliance/rollback");
  EXPECT_FALSE(findLatestRollbackFileByTemplate("base"));
}

TEST(RollbackFiles, RetiringAPathWithoutDirectoryOrAnEmptyPath) {
  TempTree tree;
  tree.Write("bin/plain", "x");
  // With no directory part, the dot goes in front of the bare name, and the file is resolved from
  // the working directory, bin.
  backRollbackFile("plain");
  EXPECT_TRUE(fs::exists(tree / "bin/.plain"));
  backRollbackFile("");  // nothing to do, nothing happens
}

}  // namespace
}  // namespace vexa::compliance
