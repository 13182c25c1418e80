/*
 * Checks how policy documents in JSON are parsed into records and written back in one canonical
 * form. Two full documents, one for each module, exist as canonical text, as scrambled text and as
 * a hand-built record, and the tests compare the three with each other. Tables of small documents
 * then pin down the reading rules and the error messages, which name the offending key by its
 * path. The last tests cover the event envelope around a policy, the filling in of default actions
 * and the variant that holds either kind of policy.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "types/policy.h"

namespace vexa {
namespace {

// The re-written form of a parsed file-protection object, or "error: " and the
// parser's reason.
std::string FileCanon(std::string_view document) {
  auto policy = ParseFileHostSecurityPolicy(document);
  return policy ? PolicyJson(*policy) : "error: " + policy.error().message;
}

// The ransomware counterpart of FileCanon. Since a failure also comes back as text, one table can
// hold accepted and rejected documents side by side.
std::string RansomCanon(std::string_view document) {
  auto policy = ParseRansomwareHostSecurityPolicy(document);
  return policy ? PolicyJson(*policy) : "error: " + policy.error().message;
}

// What an empty object is written as. Name, module, severity and the preFileList switch are
// written even when blank, while empty lists, an empty message and an empty action are left out.
constexpr std::string_view kFileEmpty = R"({"name":"","module":"","severity":0,"preFileList":{"switch-on":false}})";
// Here both switches are plain keys of the policy and are left out when false, so only the three
// header keys remain.
constexpr std::string_view kRansomEmpty = R"({"name":"","module":"","severity":0})";

// A file-protection object with every key set, in its canonical form.
constexpr std::string_view kFullFile =
    R"({"name":"fp","module":"access_control","severity":3,"tags":["t1","t2"],"message":"m","action":"Block",)"
    R"("fileProtectList":[{"objPath":"/etc/x","mode":"rw","readOnly":true,"ownerOnly":true,)"
    R"("fromSource":[{"subPath":"/usr/bin/vim"},{}],"severity":-2,"tags":["a"],"message":"fm","action":"Audit"},)"
    R"({"objPath":"/srv/"}],)"
    R"("preFileList":{"switch-on":true,"rules":[{"path":"/p","mode":"all","desc":"pd","action":"Block"},{"path":"/q"}]},)"
    R"("processProtectList":[{"path":"/usr/sbin/sshd","mode":"k","desc":"sd","action":"Block"},{"path":"/bin/x"}],)"
    R"("processBlackList":[{"path":"/usr/bin/nc","desc":"bd","action":"Block"},{"path":"/bin/y"}],)"
    R"("matchDirectories":[{"dir":"/d","readOnly":true,"recursive":true,"ownerOnly":true,)"
    R"("fromSource":[{"subPath":"/bin/z"}],"severity":1,"tags":["dt"],"message":"dm","action":"Block"},{"dir":"/e"}],)"
    R"("matchPatterns":[{"pattern":"*.key","readOnly":true,"ownerOnly":true,"severity":4,"tags":["pt"],)"
    R"("message":"pm","action":"Block"},{"pattern":"*.pem"}]})";

// The same object as a client might send it: other key order and letter case,
// white space, unknown keys and nulls.
constexpr std::string_view kFullFileScrambled = R"( {
  "comment": {"anything": [1, "x", {"severity": "high"}]},
  "MatchPatterns": [{"Pattern": "*.key", "ACTION": "Block", "message": "pm", "tags": ["pt"], "severity": 4,
                     "ownerOnly": true, "readOnly": true}, {"pattern": "*.pem", "tags": null}],
  "matchdirectories": [{"action": "Block", "message": "dm", "tags": ["dt"], "severity": 1,
                        "fromSource": [{"subPath": "/bin/z"}], "ownerOnly": true, "recursive": true,
                        "readOnly": true, "dir": "/d"}, {"dir": "/e"}],
  "processBlackList": [{"path": "/usr/bin/nc", "desc": "bd", "action": "Block"}, {"path": "/bin/y"}],
  "processProtectList": [{"mode": "k", "path": "/usr/sbin/sshd", "desc": "sd", "action": "Block"},
                         {"path": "/bin/x", "mode": null}],
  "PREFILELIST": {"rules": [{"path": "/p", "mode": "all", "desc": "pd", "action": "Block"}, {"path": "/q"}],
                  "Switch-On": true},
  "fileProtectList": [{"objPath": "/etc/x", "mode": "rw", "readOnly": true, "ownerOnly": true,
                       "fromSource": [{"subPath": "/usr/bin/vim"}, null], "severity": -2, "tags": ["a"],
                       "message": "fm", "action": "Audit", "extra": false}, {"objPath": "/srv/"}],
  "Action": "Block", "Message": "m", "Tags": ["t1", "t2"], "Severity": 3, "Module": "access_control",
  "Name": "fp"
} )";

// The record that kFullFile and kFullFileScrambled must both parse into. It is written by hand, so
// that it does not depend on the parser it checks. Change it together with the two texts.
VexaFileHostSecurityPolicy FullFileRecord() {
  VexaFileHostSecurityPolicy p;
  p.Name = "fp";
  p.Module = "access_control";
  p.Severity = 3;
  p.Tags = {"t1", "t2"};
  p.Message = "m";
  p.Action = "Block";
  // Lists here pair an entry having all its fields with a nearly blank one, so both writing and
  // omitting a field are covered. The blank second source is {} in the canonical text and null in
  // the scrambled one. The severity of -2 shows that negative numbers survive.
  p.MatchPaths = {{.Path = "/etc/x",
                   .Mode = "rw",
                   .ReadOnly = true,
                   .OwnerOnly = true,
                   .FromSource = {{.Path = "/usr/bin/vim"}, {}},
                   .Severity = -2,
                   .Tags = {"a"},
                   .Message = "fm",
                   .Action = "Audit"},
                  {.Path = "/srv/"}};
  // The switch is on here because the blank form already covers it being off. The second rule has
  // only a path, so its other keys must be missing from the canonical text.
  p.MatchPrePaths = {.Switch = true,
                     .Paths = {{.Path = "/p", .Mode = "all", .Desc = "pd", .Action = "Block"}, {.Path = "/q"}}};
  p.MatchProcessProtect = {{.Path = "/usr/sbin/sshd", .Mode = "k", .Desc = "sd", .Action = "Block"},
                           {.Path = "/bin/x"}};
  p.MatchProcessBlack = {{.Path = "/usr/bin/nc", .Desc = "bd", .Action = "Block"}, {.Path = "/bin/y"}};
  p.MatchDirectories = {{.Directory = "/d",
                         .ReadOnly = true,
                         .Recursive = true,
                         .OwnerOnly = true,
                         .FromSource = {{.Path = "/bin/z"}},
                         .Severity = 1,
                         .Tags = {"dt"},
                         .Message = "dm",
                         .Action = "Block"},
                        {.Directory = "/e"}};
  p.MatchPatterns = {{.Pattern = "*.key",
                      .ReadOnly = true,
                      .OwnerOnly = true,
                      .Severity = 4,
                      .Tags = {"pt"},
                      .Message = "pm",
                      .Action = "Block"},
                     {.Pattern = "*.pem"}};
  return p;
}

// The canonical text of FullRansomRecord(). Both switches are true, since false would not be
// written at all. The blank entries {} are kept, so a list does not change its length when it is
// written.
constexpr std::string_view kFullRansom =
    R"({"name":"rw","module":"ransomware","severity":1,"tags":["x"],"message":"m","action":"Block",)"
    R"("switch-on":true,"kill-process":true,"decoyFileDir":[{"dir":"/data"},{}],)"
    R"("whiteList":[{"path":"/usr/bin/backup"},{}]})";

// The same policy in another key order and letter case, with an unknown key that must be ignored.
// The blank directory is written as {"dir":null} and the blank white-list entry as null; both must
// read as an entry with an empty text.
constexpr std::string_view kFullRansomScrambled =
    R"({"WhiteList":[{"PATH":"/usr/bin/backup"},null],"decoyfiledir":[{"Dir":"/data"},{"dir":null}],)"
    R"("KILL-PROCESS":true,"switch-ON":true,"note":"ignored","action":"Block","message":"m","tags":["x"],)"
    R"("severity":1,"module":"ransomware","name":"rw"})";

// The hand-built counterpart of the two texts above. The empty second element in each list stands
// for the {} entries.
VexaRansomwareHostSecurityPolicy FullRansomRecord() {
  VexaRansomwareHostSecurityPolicy p;
  p.Name = "rw";
  p.Module = "ransomware";
  p.Severity = 1;
  p.Tags = {"x"};
  p.Message = "m";
  p.Action = "Block";
  p.SwitchOn = true;
  p.KillProcess = true;
  p.DecoyFileDir = {{.Dir = "/data"}, {}};
  p.WhiteList = {{.Path = "/usr/bin/backup"}, {}};
  return p;
}

// Compares with hand-built records because a round trip alone could miss an error: if reader and
// writer both swapped two keys, the text would still come back unchanged.
TEST(PolicyDocument, EveryKeyReadIntoItsField) {
  auto file = ParseFileHostSecurityPolicy(kFullFileScrambled);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(*file, FullFileRecord());
  auto ransom = ParseRansomwareHostSecurityPolicy(kFullRansomScrambled);
  ASSERT_TRUE(ransom) << ransom.error().message;
  EXPECT_EQ(*ransom, FullRansomRecord());
}

// Each input must be written in its canonical form, and that form must then be stable: parsing it,
// writing it and parsing it again gives an equal record and the same text.
TEST(PolicyDocument, RoundTrip) {
  struct Case {
    std::string_view input;
    std::string_view canonical;
    // Selects the parser; the two modules have separate record types, so the loop needs a branch
    // for each.
    bool ransomware;
  };
  // For each module the table has the scrambled text, the canonical text, which must come back
  // unchanged, and the empty object, which must give the short blank form.
  const Case cases[] = {
      {kFullFileScrambled, kFullFile, false},    {kFullFile, kFullFile, false},    {"{}", kFileEmpty, false},
      {kFullRansomScrambled, kFullRansom, true}, {kFullRansom, kFullRansom, true}, {"{}", kRansomEmpty, true},
  };
  for (const auto& c : cases) {
    // Adds the input to every failure message in this pass, since the checks below do not name the
    // case.
    SCOPED_TRACE(c.input);
    if (c.ransomware) {
      EXPECT_EQ(RansomCanon(c.input), c.canonical);
      auto first = ParseRansomwareHostSecurityPolicy(c.canonical);
      ASSERT_TRUE(first);
      auto again = ParseRansomwareHostSecurityPolicy(PolicyJson(*first));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *first);
      EXPECT_EQ(PolicyJson(*again), c.canonical);
    } else {
      EXPECT_EQ(FileCanon(c.input), c.canonical);
      auto first = ParseFileHostSecurityPolicy(c.canonical);
      ASSERT_TRUE(first);
      auto again = ParseFileHostSecurityPolicy(PolicyJson(*first));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *first);
      EXPECT_EQ(PolicyJson(*again), c.canonical);
    }
  }
}

// Keys are applied in document order, so of repeated keys the later wins: "a", "b", "c" for one
// name leaves "c". A null leaves the earlier value alone, but a null inside a list still makes a
// blank element. A repeated list replaces the earlier one: ["a","b"] and then ["c"] leaves ["c"].
// A repeated object is merged instead: a first preFileList that sets the switch and a second that
// brings the rules end up as one with both.
TEST(PolicyDocument, ReadingRules) {
  struct Case {
    std::string_view what;
    // Some of these literals are split in two because a hex escape in C++ takes in every hex digit
    // that follows. Without the split after \xBF, the letter e of "everity" would become part of
    // the escape. Keep the splits when editing.
    std::string document;
    std::string canonical;  // of the file-protection object
  };
  auto named = [](std::string_view name) {
    return R"({"name":")" + std::string(name) + R"(","module":"","severity":0,"preFileList":{"switch-on":false}})";
  };
  const Case cases[] = {
      {"later spelling wins", R"({"name":"a","NAME":"b"})", named("b")},
      {"last of three wins", R"({"name":"a","NAME":"b","name":"c"})", named("c")},
      {"escaped key", R"({"n\u0061ME":"a"})", named("a")},
      {"long s folds with s",
       "{\"\xC5\xBF"
       "everity\":3}",
       R"({"name":"","module":"","severity":3,"preFileList":{"switch-on":false}})"},
      {"other non-ASCII letters do not fold", "{\"n\xC3\xA1me\":\"a\",\"f\xC4\xB0leProtectList\":[{}]}",
       std::string(kFileEmpty)},
      {"a key differing only in case", R"({"FILEPROTECTLIST":[{"objPath":"/a"}]})",
       R"({"name":"","module":"","severity":0,"fileProtectList":[{"objPath":"/a"}],"preFileList":{"switch-on":false}})"},
      {"unknown keys dropped", R"({"comment":"x","name":"a","extra":{"severity":"high"}})", named("a")},
      {"null keeps the earlier value", R"({"name":"a","name":null,"severity":null})", named("a")},
      {"null document", "null", std::string(kFileEmpty)},
      {"null list elements", R"({"tags":["x",null],"fileProtectList":[null,{"objPath":"/b","fromSource":[null]}]})",
       R"({"name":"","module":"","severity":0,"tags":["x",""],"fileProtectList":[{"objPath":""},)"
       R"({"objPath":"/b","fromSource":[{}]}],"preFileList":{"switch-on":false}})"},
      {"a later list replaces the earlier",
       R"({"tags":["a","b"],"Tags":["c"],"fileProtectList":[{"objPath":"/a","mode":"r"}],"fileProtectList":[{"objPath":"/b"}]})",
       R"({"name":"","module":"","severity":0,"tags":["c"],"fileProtectList":[{"objPath":"/b"}],)"
       R"("preFileList":{"switch-on":false}})"},
      {"an empty list clears", R"({"tags":["a"],"tags":[]})", std::string(kFileEmpty)},
      {"a repeated object adds to the record",
       R"({"preFileList":{"switch-on":true},"preFileList":{"rules":[{"path":"/p"}]}})",
       R"({"name":"","module":"","severity":0,"preFileList":{"switch-on":true,"rules":[{"path":"/p"}]}})"},
      {"preFileList switched off keeps its rules", R"({"preFileList":{"switch-on":false,"rules":[{"path":"/p"}]}})",
       R"({"name":"","module":"","severity":0,"preFileList":{"switch-on":false,"rules":[{"path":"/p"}]}})"},
      {"integer limits", R"({"severity":-9223372036854775808,"fileProtectList":[{"severity":9223372036854775807}]})",
       R"({"name":"","module":"","severity":-9223372036854775808,"fileProtectList":[{"objPath":"",)"
       R"("severity":9223372036854775807}],"preFileList":{"switch-on":false}})"},
      {"minus zero", R"({"severity":-0})", std::string(kFileEmpty)},
      {"white space around the value", " \t\r\n{ \"name\" : \"a\" } \n", named("a")},
      {"HTML characters escaped", R"({"name":"<a&b>"})", named(R"(\u003ca\u0026b\u003e)")},
      {"control characters and quotes", R"({"name":"a\"b\\c\n\u0001"})", named(R"(a\"b\\c\n\u0001)")},
      {"ill-formed UTF-8 reads as U+FFFD per byte",
       "{\"name\":\"a\xFF"
       "b\xE2\x80"
       "c\xC0\xAF\"}",
       named("a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD\xEF\xBF\xBD"
             "c\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"ill-formed UTF-8 in a key", "{\"na\xFFme\":\"a\",\"\xFF\":\"b\"}", std::string(kFileEmpty)},
      {"well-formed UTF-8 kept", "{\"name\":\"caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80\"}",
       named("caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80")},
      {"surrogate pair", R"({"name":"\ud83d\ude00"})", named("\xF0\x9F\x98\x80")},
      {"unpaired surrogates read as U+FFFD", R"({"name":"\ud800|\udc00|\ud800\u0041|\uD800\ud83d\ude00"})",
       named("\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"
             "A|\xEF\xBF\xBD\xF0\x9F\x98\x80")},
      {"escaped backslash before u", R"({"name":"\\ud800"})", named(R"(\\ud800)")},
  };
  for (const auto& c : cases) {
    // EXPECT instead of ASSERT, so one failing rule does not hide the others. A document that is
    // wrongly rejected shows up here as its "error: " text.
    EXPECT_EQ(FileCanon(c.document), c.canonical) << c.what;
  }
}

// A message names the key by its path from the root, with list indexes from 0: a bad severity in
// the second entry is fileProtectList[1].severity. The path uses the canonical spelling, so a
// wrong value under "NAME" is reported for "name".
TEST(PolicyDocument, FailuresNameTheKey) {
  struct Case {
    // An owned string, since some rows are put together at run time from a repeated character.
    std::string document;
    std::string error;  // the whole message, or a part of it
  };
  // The table goes from broken JSON through the wrong kind of root to wrong values under a key.
  // Integers are judged by how they are written: 1.0 and 1e2 are refused although their values are
  // whole. The limits are exact: 9223372036854775808 is one more than a signed 64-bit number can
  // hold. A bad value fails even if a later duplicate would replace it, as in "severity":"x"
  // followed by 1. The 1e400 stands under an unknown key, so ignored values must be readable too;
  // 10001 brackets are one level too deep.
  const Case cases[] = {
      {"", "not valid JSON"},
      {"not json", "not valid JSON"},
      {R"({"name":"a")", "not valid JSON"},
      {R"({"name":"a"} x)", "not valid JSON"},
      {R"({"name":"a"}{})", "not valid JSON"},
      {R"({"name":"a",})", "not valid JSON"},
      {R"({/* c */"name":"a"})", "not valid JSON"},
      {"{\"name\":\"a\x01\"}", "not valid JSON"},
      {"{\"name\":\"\xFF", "not valid JSON"},
      {R"({"name":"\u12"})", "not valid JSON"},
      {"\xFF{}", "not valid JSON"},
      {R"({"comment":1e400})", "holds a number too large to read"},
      {std::string(10001, '['), "nests deeper than 10000 levels"},
      {"[]", "the policy document must be a JSON object, not an array"},
      {R"("text")", "the policy document must be a JSON object, not a string"},
      {"7", "the policy document must be a JSON object, not a number"},
      {"true", "the policy document must be a JSON object, not a boolean"},
      {R"({"severity":"high"})", R"(key "severity" must be an integer, not a string)"},
      {R"({"severity":1.0})", R"(key "severity" must be an integer, not 1.0)"},
      {R"({"severity":1e2})", R"(key "severity" must be an integer, not 1e2)"},
      {R"({"severity":9223372036854775808})",
       R"(key "severity" must be an integer within 64 bits, not 9223372036854775808)"},
      {R"({"severity":-9223372036854775809})",
       R"(key "severity" must be an integer within 64 bits, not -9223372036854775809)"},
      {R"({"severity":1.)" + std::string(1000, '5') + "}",
       R"(key "severity" must be an integer, not 1.55555555555555555555555555555555555555...)"},
      {R"({"severity":true})", R"(key "severity" must be an integer, not a boolean)"},
      {R"({"severity":"x","severity":1})", R"(key "severity" must be an integer, not a string)"},
      {R"({"name":5})", R"(key "name" must be a string, not a number)"},
      {R"({"NAME":true})", R"(key "name" must be a string, not a boolean)"},
      {R"({"name":"a","name":{}})", R"(key "name" must be a string, not an object)"},
      {R"({"tags":"x"})", R"(key "tags" must be an array, not a string)"},
      {R"({"tags":[1]})", R"(key "tags[0]" must be a string, not a number)"},
      {R"({"fileProtectList":{}})", R"(key "fileProtectList" must be an array, not an object)"},
      {R"({"preFileList":[]})", R"(key "preFileList" must be an object, not an array)"},
      {R"({"preFileList":{"switch-on":1}})", R"(key "preFileList.switch-on" must be true or false, not a number)"},
      {R"({"fileProtectList":[{"objPath":"/a"},{"severity":1.5}]})",
       R"(key "fileProtectList[1].severity" must be an integer, not 1.5)"},
      {R"({"fileProtectList":[{"readOnly":"true"}]})",
       R"(key "fileProtectList[0].readOnly" must be true or false, not a string)"},
      {R"({"fileProtectList":[{"fromSource":[{"subPath":1}]}]})",
       R"(key "fileProtectList[0].fromSource[0].subPath" must be a string, not a number)"},
      {R"({"fileProtectList":["/etc"]})", R"(key "fileProtectList[0]" must be an object, not a string)"},
      {R"({"matchPatterns":[{"pattern":["*"]}]})", R"(key "matchPatterns[0].pattern" must be a string, not an array)"},
      {R"({"processBlackList":[{"path":"/x","desc":false}]})",
       R"(key "processBlackList[0].desc" must be a string, not a boolean)"},
  };
  for (const auto& c : cases) {
    auto result = ParseFileHostSecurityPolicy(c.document);
    // Stops the test if a document is accepted, because there would be no error to look at below.
    // The document is cut to 80 characters, since one row is 10001 characters long.
    ASSERT_FALSE(result) << c.document.substr(0, 80);
    // Searches within the message, because some rows give only a part of it and the parser may add
    // more.
    EXPECT_NE(result.error().message.find(c.error), std::string::npos)
        << c.document.substr(0, 80) << " gave: " << result.error().message;
  }
  // A quoted document stays short in the message.
  auto long_token = ParseFileHostSecurityPolicy("{\"name\":\"" + std::string(100000, 'a') + "\x01\"}");
  // The \x01 after 100000 letters is a raw control character, which JSON does not allow in a
  // string, so the parser fails inside a very long token.
  ASSERT_FALSE(long_token);
  EXPECT_LT(long_token.error().message.size(), 300u);
  // A 1 followed by 1000 zeros is valid JSON but far beyond 64 bits. The message quotes the
  // number, so it must shorten it as well.
  auto long_number = ParseFileHostSecurityPolicy(R"({"severity":1)" + std::string(1000, '0') + "}");
  ASSERT_FALSE(long_number);
  EXPECT_LT(long_number.error().message.size(), 300u);
}

// The keys that only a ransomware policy has, with accepted and rejected documents in one table.
TEST(PolicyDocument, RansomwareKeys) {
  struct Case {
    std::string document;
    std::string canonical;
  };
  // A false switch and a missing one are written alike, so the first two rows have the same
  // result. The third spells kill-process with the Kelvin sign U+212A for k and the long s U+017F
  // for the first of the last two letters; both fold to the plain letter. The remaining rows are
  // failures and expect the "error: " text of RansomCanon.
  const Case cases[] = {
      {R"({"name":"r","switch-on":false,"kill-process":false})", R"({"name":"r","module":"","severity":0})"},
      {R"({"name":"r"})", R"({"name":"r","module":"","severity":0})"},
      {"{\"\xE2\x84\xAA"
       "ILL-PROCE\xC5\xBFS\":true}",
       R"({"name":"","module":"","severity":0,"kill-process":true})"},
      {R"({"switch-on":"yes"})", R"(error: key "switch-on" must be true or false, not a string)"},
      {R"({"decoyFileDir":[{"dir":7}]})", R"(error: key "decoyFileDir[0].dir" must be a string, not a number)"},
      {R"({"whiteList":{"path":"/x"}})", R"(error: key "whiteList" must be an array, not an object)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RansomCanon(c.document), c.canonical) << c.document;
}

// An event wraps a policy as a type and an object. The header parsers and the module parsers are
// tried in turn, and a failure inside the object must carry the path from the envelope down.
TEST(PolicyDocument, Envelopes) {
  // The service's view: the header only; the module's keys are not looked at.
  auto base = ParseSecurityPolicyEvent(
      R"({"TYPE":"ADDED","Object":{"name":"n","module":"access_control","severity":2,"tags":["t"],)"
      R"("message":"m","action":"Block","fileProtectList":{"not":"a list"}},"extra":1})");
  // Here fileProtectList is an object, which the full parser refuses as "must be an array". The
  // header parser has to accept it, so that a header can be read whatever the module's own keys
  // contain.
  ASSERT_TRUE(base) << base.error().message;
  // The document spells these keys "TYPE" and "Object": envelope keys ignore letter case just as
  // policy keys do, and the unknown "extra" is dropped.
  EXPECT_EQ(base->Type, "ADDED");
  EXPECT_EQ(
      base->Object,
      (VexaSecurityPolicyBase{
          .Name = "n", .Module = "access_control", .Severity = 2, .Tags = {"t"}, .Message = "m", .Action = "Block"}));

  auto bare = ParseSecurityPolicyBase(R"({"name":"c","module":"ransomware","switch-on":"not a bool"})");
  // The same rule without an envelope: a switch-on that is a string is an error for the ransomware
  // parser but is not looked at here.
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->Module, "ransomware");

  // The canonical text is placed inside the envelope unchanged, so the object must give the same
  // record as when it is parsed alone.
  auto file = ParseFileHostPolicyEvent(std::string(R"({"type":"MODIFIED","object":)") + std::string(kFullFile) + "}");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->Type, "MODIFIED");
  EXPECT_EQ(file->Object, FullFileRecord());

  // Here the object comes before the type, so the parser must not depend on their order.
  auto ransom =
      ParseRansomwareHostPolicyEvent(std::string(R"({"object":)") + std::string(kFullRansom) + R"(,"type":"DELETED"})");
  ASSERT_TRUE(ransom) << ransom.error().message;
  EXPECT_EQ(ransom->Type, "DELETED");
  EXPECT_EQ(ransom->Object, FullRansomRecord());

  // A null object counts as missing and leaves a blank header; a null document is accepted as
  // well. Only the wrong kind of value is an error.
  auto empty = ParseSecurityPolicyEvent(R"({"type":"ADDED","object":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Object, VexaSecurityPolicyBase{});
  ASSERT_TRUE(ParseSecurityPolicyEvent("null"));

  struct Failure {
    std::string document;
    std::string error;
  };
  // Inside the envelope the path gains the prefix "object.", so a bad severity is object.severity.
  // Text after the closing brace makes the whole document invalid, although the event before it is
  // complete.
  const Failure failures[] = {
      {R"({"type":1})", R"(key "type" must be a string, not a number)"},
      {R"({"type":"ADDED","object":[]})", R"(key "object" must be an object, not an array)"},
      {R"({"type":"ADDED","object":{"severity":"high"}})", R"(key "object.severity" must be an integer, not a string)"},
      {R"({"type":"ADDED","object":{"name":"n"}} trailing)", "not valid JSON"},
  };
  for (const auto& f : failures) {
    auto result = ParseSecurityPolicyEvent(f.document);
    // Only a failed result has an error to read, so an accepted document has to end the test here.
    ASSERT_FALSE(result) << f.document;
    EXPECT_NE(result.error().message.find(f.error), std::string::npos) << result.error().message;
  }
  // Uses the file module's own event parser, since the header parser would not look into
  // fileProtectList. The message is compared as a whole, which also shows that nothing is added
  // around it.
  auto nested = ParseFileHostPolicyEvent(R"({"type":"ADDED","object":{"fileProtectList":[{"mode":3}]}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, R"(key "object.fileProtectList[0].mode" must be a string, not a number)");
}

// An entry without an action takes the header's, but only in fileProtectList, the preFileList
// rules, processProtectList and processBlackList. Entries of matchDirectories and matchPatterns
// stay without one.
TEST(PolicyDocument, ActionDefaultsReachTheFourCompiledLists) {
  struct Case {
    std::string_view what;
    std::string document;
    std::string canonical;
  };
  // In the first row "/a" has no action and becomes Block, while "/b" keeps its own Audit. The
  // preFileList rule is filled although its switch is off. With no header action there is nothing
  // to copy, and "block" is passed on in lower case, not corrected to Block.
  const Case cases[] = {
      {"header Block fills every compiled list",
       R"({"action":"Block","fileProtectList":[{"objPath":"/a"},{"objPath":"/b","action":"Audit"}],)"
       R"("preFileList":{"rules":[{"path":"/p"}]},"processProtectList":[{"path":"/s"}],)"
       R"("processBlackList":[{"path":"/n"}],"matchDirectories":[{"dir":"/d"}],"matchPatterns":[{"pattern":"*"}]})",
       R"({"name":"","module":"","severity":0,"action":"Block","fileProtectList":[{"objPath":"/a","action":"Block"},)"
       R"({"objPath":"/b","action":"Audit"}],"preFileList":{"switch-on":false,"rules":[{"path":"/p","action":"Block"}]},)"
       R"("processProtectList":[{"path":"/s","action":"Block"}],"processBlackList":[{"path":"/n","action":"Block"}],)"
       R"("matchDirectories":[{"dir":"/d"}],"matchPatterns":[{"pattern":"*"}]})"},
      {"no header action leaves entries without one", R"({"fileProtectList":[{"objPath":"/a"}]})",
       R"({"name":"","module":"","severity":0,"fileProtectList":[{"objPath":"/a"}],"preFileList":{"switch-on":false}})"},
      {"lower-case block is copied as written", R"({"action":"block","processBlackList":[{"path":"/n"}]})",
       R"({"name":"","module":"","severity":0,"action":"block","preFileList":{"switch-on":false},)"
       R"("processBlackList":[{"path":"/n","action":"block"}]})"},
  };
  for (const auto& c : cases) {
    auto policy = ParseFileHostSecurityPolicy(c.document);
    ASSERT_TRUE(policy) << c.what << ": " << policy.error().message;
    // Changes the parsed policy in place. Parsing alone does not fill in the defaults, so a caller
    // who needs them has to make this call before using the lists.
    ApplyFileActionDefaults(*policy);
    EXPECT_EQ(PolicyJson(*policy), c.canonical) << c.what;
  }
}

// PolicyObject holds either kind of policy. Writing it must give the same text as writing the
// record itself, and PolicyHeader must reach the header fields whichever kind is inside.
TEST(PolicyDocument, EitherModuleThroughTheVariant) {
  PolicyObject file = FullFileRecord();
  PolicyObject ransom = FullRansomRecord();
  EXPECT_EQ(PolicyJson(file), kFullFile);
  EXPECT_EQ(PolicyJson(ransom), kFullRansom);
  // The two records differ in name and module, so a header taken from the wrong one would show.
  EXPECT_EQ(PolicyHeader(file).Name, "fp");
  EXPECT_EQ(PolicyHeader(ransom).Module, "ransomware");
}

}  // namespace
}  // namespace vexa
