/*
 * Checks helpers for text, files and child processes where their input is awkward. Log text is
 * escaped and cut by byte count, file reads are refused by type or size, and program output is
 * kept up to a cap. Some cases would hang instead of failing if a helper simply waited on its
 * input.
 */
#include "common/io.h"

#include "common/common.h"
#include "common/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch.h"

namespace vexa {
namespace {

// The limit counts input bytes, and the number in brackets is the full input length. In the last
// case the limit of 3 falls inside the two-byte character, so the cut moves back to 2 while the
// note still says 6.
TEST(LogSafe, EscapesControlsAndCutsLongTexts) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"plain name", 256, "plain name"},
      {"a\nb\r\tc", 256, "a\\nb\\r\\tc"},
      {std::string("x\0y\x1b[2J\x7f", 8), 256, "x\\x00y\\x1b[2J\\x7f"},
      {"back\\slash", 256, "back\\\\slash"},
      {"abcdefgh", 4, "abcd...(8 bytes)"},
      // Not cut inside a character: "é" is two bytes.
      {"ab\xC3\xA9" "cd", 3, "ab...(6 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.in, c.max), c.out) << c.in;
}

TEST(ReadWholeFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits until a writer appears, and there is none here.
  auto read = ReadWholeFile(fifo, {.regular_only = true});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, fifo + ": not a regular file");
  EXPECT_FALSE(ReadWholeFile("/dev/zero", {.regular_only = true}));
  EXPECT_FALSE(ReadWholeFile(dir.path().string(), {.regular_only = true}));

  const std::string file = dir / "f";
  std::ofstream(file) << "0123456789";
  EXPECT_EQ(ReadWholeFile(file, {.regular_only = true}).value_or("?"), "0123456789");
  auto big = ReadWholeFile(file, {.max_bytes = 4});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("larger than 4 bytes"), std::string::npos);
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

TEST(RunAndCollect, StopsAtTheChildsEndAndKeepsNoMoreThanTheCap) {
  // A process left behind with the pipe open neither holds the caller nor
  // adds its later output.
  EXPECT_EQ(GetCommandOutputWithoutErr("sh", {"-c", "echo done; (sleep 3; echo late) &"}), "done\n");

  // 300000 bytes exceed the default Linux pipe buffer of 64 KiB, so the reader must keep draining
  // after its 1000-byte cap or head would block and never exit.
  auto big = RunAndCollect("sh", {"-c", "head -c 300000 /dev/zero; echo tail"}, {.max_output = 1000});
  EXPECT_TRUE(big.status) << big.status.error().message;
  EXPECT_EQ(big.output, std::string(1000, '\0'));
  EXPECT_TRUE(big.truncated);

  pid_t seen = 0;
  auto failing = RunAndCollect("sh", {"-c", "echo out; echo err >&2; exit 3"},
                               {.with_stderr = true, .started = [&](pid_t pid) { seen = pid; }});
  EXPECT_EQ(failing.output, "out\nerr\n");
  ASSERT_FALSE(failing.status);
  EXPECT_EQ(failing.status.error().message, "exit status 3");
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace vexa
