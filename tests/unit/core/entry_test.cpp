/*
 * Checks which executable paths are accepted and how the running engine is recognised. The second
 * test builds an imitation of /proc, with an exe link and a status file per process, and passes
 * its path in, so no real process is involved.
 */
#include "core/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vexa {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, OnlyPlainCharacters) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Letters, digits, slash, backslash, dot, dash and underscore pass; one other character refuses
  // the whole path. Linux adds " (deleted)" to the exe link of a removed program, and the space
  // and brackets fail on their own.
  for (const auto& c :
       {Case{"/opt/Vexa/bin/VexaMain", true}, Case{"/a_b-c.d/e\\f/G9", true}, Case{"/opt/my dir/bin/VexaMain", false},
        Case{"/opt/c++/bin/VexaMain", false}, Case{"/opt/a:b/VexaMain", false}, Case{"/opt/\xC3\xA9/VexaMain", false},
        Case{"/opt/Vexa/bin/VexaMain (deleted)", false}}) {
    EXPECT_EQ(IsPlainExecutablePath(c.path), c.ok) << c.path;
  }
}

TEST(EngineProcess, OnlyANumericEntryWhoseExeIsExactlyTheEngine) {
  auto proc = fs::temp_directory_path() / ("vexa-proc-" + std::to_string(::getpid()));
  fs::remove_all(proc);
  auto add = [&](const std::string& name, const std::string& exe) {
    fs::create_directories(proc / name);
    // The link's text is what gets compared, so its target doesn't have to exist.
    fs::create_symlink(exe, proc / name / "exe");
  };
  // These two paths begin or end like the engine's, so a prefix or suffix comparison would wrongly
  // accept them.
  add("100", "/opt/Vexa/bin/falco.old");
  add("abc", "/opt/Vexa/bin/falco");
  add("101", "/usr/opt/Vexa/bin/falco");
  fs::create_directories(proc / "102");  // no exe link (a kernel thread)
  EXPECT_FALSE(IsProcessExist(proc.string()));
  EXPECT_FALSE(GetProcessLink("abc", proc.string()));

  // The engine's file run by another user, or by root after a user's
  // setuid program gave up root (real user not 0), is not the engine.
  auto status = [&](const std::string& name, const std::string& uids) {
    std::ofstream(proc / name / "status") << "Name:\tfalco\nUmask:\t0022\nUid:\t" << uids << "\nGid:\t0\t0\t0\t0\n";
  };
  add("4700", "/opt/Vexa/bin/falco");
  status("4700", "1000\t1000\t1000\t1000");
  add("4701", "/opt/Vexa/bin/falco");
  // The four numbers are the real, effective, saved and file system user. Three of them are 0
  // here, so the first one has to decide.
  status("4701", "1000\t0\t0\t0");
  add("4702", "/opt/Vexa/bin/falco");  // no status: gone while looked at
  EXPECT_FALSE(IsProcessExist(proc.string()));

  // The rejected entries are still in the directory, so the search has to go on past them in
  // whatever order they are listed.
  add("4711", "/opt/Vexa/bin/falco");
  status("4711", "0\t0\t0\t0");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(IsProcessExist(proc.string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "4711\n");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(IsProcessExist((proc / "missing").string()));
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("Read file error:"));
  fs::remove_all(proc);
}

}  // namespace
}  // namespace vexa
