/*
 * Checks the text of a single log record and then the logger as a whole, by writing through the
 * free functions and reading the file back. The free functions take no logger argument, so they
 * work on state that Setup leaves behind, and Setup has to succeed before the records are written.
 * A later Setup replaces that state, which one test uses to lower the threshold half-way.
 */
#include "log/runlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace vexa::runlog {
namespace {

namespace fs = std::filesystem;

TEST(RunLogFormat, RecordIsTimeLevelMessageSeparatedByTabs) {
  struct Case {
    Level level;
    const char* word;
  };
  for (auto c : {Case{Level::Debug, "DEBUG"}, Case{Level::Info, "INFO"}, Case{Level::Warn, "WARN"},
                 Case{Level::Error, "ERROR"}}) {
    auto line = FormatRecord(c.level, "hello\tworld");
    // regex_match has to cover the whole string, so the newline belongs to the record. The tab
    // inside the message comes out unescaped.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\t)") + c.word + "\thello\tworld\n")))
        << line;
  }
}

TEST(RunLogSetup, ThresholdDropsLowerRecordsAndErrorsCarryATrace) {
  auto dir = fs::temp_directory_path() / ("vexa-runlog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = (dir / "run.log").string();
  ASSERT_TRUE(runlog::Setup({.threshold = Level::Info, .file = file, .to_stdout = false}));

  Debug("dropped");
  Printf("kept {}", 1);
  Print("100% literal {}");
  Err("failure");

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three records were kept, and the error's trace adds at least one line.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("\tINFO\tkept 1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\tINFO\t100% literal {}")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("\tERROR\tfailure")) << lines[2];
  // The trace follows on lines of its own.
  for (const auto& l : lines) EXPECT_EQ(l.find("dropped"), std::string::npos);

  ASSERT_TRUE(runlog::Setup({.threshold = Level::Debug, .file = file, .to_stdout = false}));
  Debug("now kept");
  std::ifstream again(file);
  std::stringstream all;
  all << again.rdbuf();
  EXPECT_NE(all.str().find("\tDEBUG\tnow kept\n"), std::string::npos);
  fs::remove_all(dir);
}

TEST(RunLogSetup, FailsWhenTheFileCannotBeOpened) {
  auto r = runlog::Setup({.file = "/nonexistent-dir-for-vexa/run.log", .to_stdout = false});
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace vexa::runlog
