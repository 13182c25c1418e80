/*
 * Checks the text helpers on mixed ASCII and Chinese input, where bytes, characters and display
 * columns all differ.
 */
#include "module/compliance/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::compliance {
namespace {

using namespace std::string_literals;

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  口令 长度 \t\n"), "口令 长度");
  // White space of several bytes has to go as a whole character, not byte by byte.
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x\xC2\xA0"), "x");
  EXPECT_EQ(TrimSpace(" \t "), "");
}

TEST(ToFullWidth, ConvertsAsciiAndSpaceOnly) {
  EXPECT_EQ(ToFullWidth("检测时间:"), "检测时间：");
  // The characters from ! to ~ move by one fixed offset, but the space has a full-width form
  // outside that range and needs its own mapping.
  EXPECT_EQ(ToFullWidth("!A~ z"), "！Ａ～\xE3\x80\x80ｚ");
}

TEST(FitColumns, PadsOrCutsToExactWidth) {
  const std::string han30 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "汉";
    return s;
  }();
  struct Case {
    std::string in;
    std::size_t width;
    std::string out;
  };
  // A Han character takes 3 bytes but 2 columns. Sixty of them fill 120 columns, so a width of 100
  // keeps 50, written as 30 + 20. In the straddling case, "a" and 9 characters make 19 columns,
  // and one space completes the 20.
  const Case cases[] = {
      {"abcdefghijklmnopqrst", 20, "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrstu", 20, "abcdefghijklmnopqrst"},
      {han30, 100, han30 + std::string(40, ' ')},
      {han30 + han30, 100, han30 + han30.substr(0, 20 * 3)},
      // a two-column character that would straddle the edge is left out
      {"a" + han30, 20, "a" + han30.substr(0, 9 * 3) + " "},
      {"序号", 10, "序号      "},
      {"", 4, "    "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitColumns(c.in, c.width), c.out) << c.in;
    EXPECT_EQ(DisplayWidth(FitColumns(c.in, c.width)), c.width);
  }
}

}  // namespace
}  // namespace vexa::compliance
