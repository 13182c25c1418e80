/*
 * Runs a table of JSON texts through the baseline parameter decoder and compares the verdict and
 * both fields. The fields are compared after a failure as well, since what was decoded before or
 * after the bad member is kept.
 */
#include <gtest/gtest.h>

#include "policy/policy_service.h"

namespace vexa {
namespace {

TEST(BaselineParam, DecodesLikeTheStandardDecoder) {
  struct Case {
    const char* document;
    bool ok;
    const char* config;
    long long level;
  };
  const Case cases[] = {
      {R"({"Config":"base","Level":1})", true, "base", 1},
      {R"({"config":"lower","LEVEL":2,"other":[1]})", true, "lower", 2},  // letter case is ignored
      {R"({"config":"loose","Config":"exact"})", true, "exact", 0},       // an exact key wins
      {R"({"Config":"a","Config":"b"})", true, "b", 0},                   // the last duplicate wins
      {R"({"Config":null,"Level":null})", true, "", 0},
      {"null", true, "", 0},
      {"{}", true, "", 0},
      {R"({"Config":"kept","Level":"high"})", false, "kept", 0},  // decoded fields survive an error
      {R"({"Config":"kept","Level":1.5})", false, "kept", 0},
      {R"({"Config":7,"Level":3})", false, "", 3},
      {R"(["Config"])", false, "", 0},
      {R"({"Config":"cut)", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    // A fresh value per case, so a member that is absent, null or of the wrong type shows its
    // default: {"Config":7,"Level":3} gives an empty string and 3.
    BaselineParam param;
    const auto result = DecodeBaselineParam(c.document, param);
    EXPECT_EQ(result.has_value(), c.ok) << c.document;
    if (!result) {
      EXPECT_FALSE(result.error().message.empty()) << c.document;
    }
    EXPECT_EQ(param.ConfigFile, c.config) << c.document;
    EXPECT_EQ(param.ScanLevel, c.level) << c.document;
  }
}

}  // namespace
}  // namespace vexa
