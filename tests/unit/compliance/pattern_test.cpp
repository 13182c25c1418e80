/*
 * Checks that file patterns with shell-style wildcards accept and reject the right names, and that
 * broken patterns already fail at parsing.
 */
#include "module/compliance/pattern.h"

#include <gtest/gtest.h>

namespace vexa::compliance {
namespace {

// The pattern has to cover the whole name: "A1.1*.sh" takes "A1.10_x.sh", since * also matches the
// 0, but not "A1.1_y.shx". A leading dot gets no special treatment.
TEST(FilePattern, MatchesShellStyle) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"A1.1*.sh", "A1.10_x.sh", true},  {"A1.1*.sh", "A1.1_y.sh", true},
      {"A1.1*.sh", "A1.2_y.sh", false},  {"A1.1*.sh", "A1.1_y.shx", false},
      {"*.sh", ".hidden.sh", true},      {"*.sh", "sh", false},
      {"A?*.sh", "AB.sh", true},         {"A?*.sh", "A.sh", false},
      {"汉?*.sh", "汉字.sh", true},  // ? is one whole character
      {"[AB]1*.sh", "B1_x.sh", true},    {"[^AB]1*.sh", "B1_x.sh", false},
      {"[^AB]1*.sh", "C1_x.sh", true},   {"[a-c]*.sh", "b.sh", true},
      {"[a-c]*.sh", "d.sh", false},      {"\\**.sh", "*x.sh", true},
      {"\\**.sh", "x.sh", false},        {"a*b*c*.sh", "aXbYbZc.sh", true},
      {"a*b*c*.sh", "aXbYbZ.sh", false},
  };
  for (const auto& c : cases) {
    auto pattern = FilePattern::Parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->Matches(c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

TEST(FilePattern, RefusesMalformedPatterns) {
  // Sets may not be empty, unclosed or reversed, a dash needs a character on both sides, and a
  // backslash needs one after it.
  for (const char* bad : {"[*.sh", "[]*.sh", "[^]*.sh", "[c-a]*.sh", "[a-]*.sh", "[-a]*.sh", "x\\"}) {
    EXPECT_FALSE(FilePattern::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace vexa::compliance
