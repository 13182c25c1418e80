/*
 * Pins the text of a security log line: the order of its keys, which empty fields are left out and
 * how paths are escaped. SecLogJson returns the line as a new string, while AppendSecLogJson adds
 * it to an existing one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "types/seclog.h"

namespace vexa {
namespace {

std::vector<std::string> KeysInOrder(const std::string& line) {
  // nlohmann's ordered_json keeps the document's key order.
  auto doc = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every field has a value that isn't empty, so none may be missing and the whole line can be
// compared as text.
TEST(SecLogJson, EveryFieldInOrder) {
  SecLog log{.Time = "2024-03-05 08:09:10",
             .LogType = "HostLog",
             .Action = "Block",
             .HostName = "web-1",
             .Source = "/usr/bin/vim",
             .Path = "/etc/passwd",
             .Operation = "write",
             .User = "alice",
             .PID = 4242,
             .PPID = 1,
             .UID = 1000,
             .Severity = "high",
             .Tags = {"t1", "t2"},
             .Message = "refused"};
  EXPECT_EQ(SecLogJson(log),
            R"({"time":"2024-03-05 08:09:10","logType":"HostLog","action":"Block","hostName":"web-1",)"
            R"("source":"/usr/bin/vim","path":"/etc/passwd","operation":"write","user":"alice","pid":4242,)"
            R"("ppid":1,"uid":1000,"severity":"high","tags":["t1","t2"],"message":"refused"})");
}

// A UID of 0 counts as empty and is left out, so root is recognisable only by the user field. The
// same rule turns a default record into {}.
TEST(SecLogJson, RootEventWithoutTagsLeavesOutUidAndTags) {
  SecLog log{.Time = "2024-03-05 08:09:10",
             .Action = "Block",
             .Source = "/usr/bin/vim",
             .Path = "/opt/Vexa/conf/Vexa.yaml",
             .Operation = "write",
             .User = "root",
             .PID = 77,
             .PPID = 76,
             .UID = 0};
  EXPECT_EQ(KeysInOrder(SecLogJson(log)),
            (std::vector<std::string>{"time", "action", "source", "path", "operation", "user", "pid", "ppid"}));
  EXPECT_EQ(SecLogJson(SecLog{}), "{}");
}

TEST(SecLogJson, PathsAreEscapedAndAppendedAfterExistingText) {
  // The newline and the invalid byte ff both end up as escapes, so the record stays on one line of
  // valid UTF-8.
  SecLog log{.Path = "/tmp/<a>&b\n\xff"};
  std::string out = "keep";
  AppendSecLogJson(log, out);
  EXPECT_EQ(out, R"(keep{"path":"/tmp/\u003ca\u003e\u0026b\n\ufffd"})");
}

}  // namespace
}  // namespace vexa
