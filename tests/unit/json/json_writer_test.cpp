/*
 * Checks the JSON writer from single strings up to whole documents. One table of inputs and
 * expected texts serves two tests: the first compares the escaped text byte for byte, the second
 * has an independent parser read it back. The remaining tests build documents with chained calls
 * on a Writer, which appends to a string owned by the caller, and compare the complete text.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vexa::json {
namespace {

// The input is a std::string because it may hold NUL bytes and invalid UTF-8. The name appears
// only in failure messages.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // escaped text, without quotes
};

const std::vector<EscapeCase>& EscapeCases() {
  static const std::vector<EscapeCase> cases = {
      {"plain ascii kept", "/usr/bin/cat -n", "/usr/bin/cat -n"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"newline return tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"other controls as u00XX lower hex", std::string("\x00\x01\x08\x0c\x1b\x1f", 6),
       "\\u0000\\u0001\\u0008\\u000c\\u001b\\u001f"},
      {"DEL kept", "\x7f", "\x7f"},
      {"html characters", "<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"valid multi-byte kept", "caf\u00e9 \u4e2d\u6587 \U0001F600 \uFFFD \U0010FFFF",
       "caf\u00e9 \u4e2d\u6587 \U0001F600 \uFFFD \U0010FFFF"},
      {"lone continuation byte", "a\x80z", "a\\ufffdz"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"overlong two-byte form, one per byte", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong three-byte form", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"surrogate half", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"truncated at the end", "x\xe4\xb8", "x\\ufffd\\ufffd"},
      {"truncated separator prefix", "\xe2\x80x", "\\ufffd\\ufffdx"},
      {"invalid byte between valid runs", "\u00e9\xfe\u00e9", "\u00e9\\ufffd\u00e9"},
      {"empty", "", ""},
  };
  return cases;
}

TEST(JsonEscape, TableOfInputs) {
  for (const auto& c : EscapeCases()) {
    // Text already in the string shows that AppendEscaped adds to it and doesn't overwrite it.
    std::string out = "prefix:";
    AppendEscaped(out, c.input);
    EXPECT_EQ(out, "prefix:" + c.expected) << c.name;
  }
}

TEST(JsonEscape, DecodersReadBackValidText) {
  // Any JSON decoder reads the original text back from a valid UTF-8 input.
  for (const auto& c : EscapeCases()) {
    std::string quoted;
    AppendString(quoted, c.input);
    // Without exceptions a parse error gives a discarded value, so the failure can name the case
    // and the loop isn't left by a throw.
    auto parsed = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << c.name << ": " << quoted;
    // Replaced bytes can't be read back, so those cases need only parse. A genuine U+FFFD in the
    // input is kept as its raw bytes and not as this escape, so that case is still compared.
    if (c.expected.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(parsed.get<std::string>(), c.input) << c.name;
    }
  }
}

TEST(JsonWriter, PlacesCommasAndColonsInNestedValues) {
  std::string out;
  Writer w(out);
  const std::vector<std::string> tags = {"a", "<b>"};
  // The extreme integers must keep all their digits, which a detour through double would lose. The
  // list mixes empty containers with a number, since a comma is due after a closed {} or [] just
  // as after a plain value.
  w.BeginObject()
      .Member("s", "x")
      .MemberUint("u", std::numeric_limits<std::uint64_t>::max())
      .MemberInt("i", std::numeric_limits<std::int64_t>::min())
      .MemberBool("t", true)
      .Key("n")
      .Null()
      .MemberStrings("tags", tags)
      .Key("list")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Int(-1)
      .EndArray()
      .Key("obj")
      .BeginObject()
      .Member("k", "v")
      .EndObject()
      .EndObject();
  EXPECT_EQ(out, R"({"s":"x","u":18446744073709551615,"i":-9223372036854775808,"t":true,"n":null,)"
                 R"("tags":["a","\u003cb\u003e"],"list":[{},[],-1],"obj":{"k":"v"}})");
  EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded());
}

TEST(JsonWriter, IfSetMembersLeaveOutEmptyValues) {
  std::string out;
  Writer w(out);
  const std::vector<std::string> none;
  const std::vector<std::string> one = {"x"};
  // Five empty values come before the first one written, so a comma placed by counting calls would
  // show up here. A negative number is not empty: -2 is written.
  w.BeginObject()
      .MemberIfSet("a", "")
      .MemberUintIfSet("b", 0)
      .MemberIntIfSet("c", 0)
      .MemberBoolIfSet("d", false)
      .MemberStringsIfSet("e", none)
      .MemberIntIfSet("f", -2)
      .MemberIfSet("g", "v")
      .MemberStringsIfSet("h", one)
      .EndObject();
  // The first written member carries no leading comma even after omissions.
  EXPECT_EQ(out, R"({"f":-2,"g":"v","h":["x"]})");
}

}  // namespace
}  // namespace vexa::json
