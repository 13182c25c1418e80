/*
 * Runs small shell scripts written into a TempTree through RunScript and checks the status and the
 * captured output.
 */
#include "module/compliance/script.h"

#include <gtest/gtest.h>

#include "unit/compliance/temp_tree.h"

namespace vexa::compliance {
namespace {

using vexa::testing::TempTree;

// The script prints its argument count, the three arguments and its standard input, each followed
// by a bar. The final empty field shows that cat met end of input at once.
TEST(RunScript, ExactlyThreeArgumentsNoShellStdinEmptyStderrDiscarded) {
  TempTree tree;
  tree.Write("s.sh",
             "#!/bin/sh\n"
             "echo noise >&2\n"
             "input=$(cat)\n"
             "printf '%s|' \"$#\" \"$1\" \"$2\" \"$3\" \"$input\"\n",
             true);
  // Arguments with spaces and shell syntax arrive untouched.
  const ScriptRun run = RunScript((tree / "s.sh").string(), {"a b", "c", "$(touch x); *"});
  EXPECT_TRUE(run.status);
  EXPECT_EQ(run.output, "3|a b|c|$(touch x); *||");
  // Had a shell expanded the third argument, touch would have left x in the working directory.
  EXPECT_FALSE(std::filesystem::exists(tree / "bin/x"));
}

TEST(RunScript, FailuresKeepTheOutput) {
  TempTree tree;
  tree.Write("exit3.sh", "#!/bin/sh\nprintf 'partial'\nexit 3\n", true);
  tree.Write("noexec.sh", "#!/bin/sh\necho never\n", false);
  tree.Write("nohashbang.sh", "echo never\n", true);

  const ScriptRun exit3 = RunScript((tree / "exit3.sh").string(), {"", "c", " "});
  EXPECT_FALSE(exit3.status);
  EXPECT_EQ(exit3.output, "partial");

  // None of these can be executed directly: one lacks the execute bit, one has no interpreter line
  // and one doesn't exist. A shell would run the second as a script, so the empty output also
  // shows that there is no such fallback.
  for (const char* name : {"noexec.sh", "nohashbang.sh", "missing.sh"}) {
    const ScriptRun run = RunScript((tree / name).string(), {"", "c", " "});
    EXPECT_FALSE(run.status) << name;
    EXPECT_EQ(run.output, "") << name;
  }
}

TEST(RunScript, RelativeProgramPathsResolveFromTheWorkingDirectory) {
  TempTree tree;
  tree.Write("compliance/items/r.sh", "#!/bin/sh\nprintf \"$PWD\"\n", true);
  const ScriptRun run = RunScript("../compliance/items/r.sh", {"", "c", " "});
  EXPECT_TRUE(run.status);
  EXPECT_EQ(run.output, (tree / "bin").string());
}

}  // namespace
}  // namespace vexa::compliance
