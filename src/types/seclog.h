// One security event, written as one JSON line to the security logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

struct SecLog {
  std::string Time;
  std::string LogType;
  std::string Action;
  std::string HostName;
  std::string Source;
  std::string Path;
  std::string Operation;
  std::string User;
  uint32_t PID = 0;
  uint32_t PPID = 0;
  uint32_t UID = 0;
  std::string Severity;
  std::vector<std::string> Tags;
  std::string Message;
  // The policy whose rule produced the event, where the reader knows it. Not
  // part of the JSON line; it reaches alert-stream clients.
  std::string PolicyName;
  // The acting process's user id where the JSON line leaves UID out (decoy
  // hits carry none): alert-stream clients get it instead of UID, so that a
  // hit by another user is not reported as root's. Not part of the JSON line.
  std::optional<uint32_t> ActorUID;
};

// The JSON line of a record: keys in field order, empty fields (empty text,
// zero number, empty list) left out, no white space, strings escaped as
// json::AppendEscaped does; no trailing newline. The Append form adds the line
// to `out`, so a caller can reuse one buffer for many lines.
std::string SecLogJson(const SecLog& log);
void AppendSecLogJson(const SecLog& log, std::string& out);

// Where the event readers hand their security logs (the feeder in the agent).
class SecLogSink {
 public:
  virtual ~SecLogSink() = default;
  // Writes one security log line of `module`; safe from any thread.
  virtual void PushSecLog(const SecLog& log, std::string_view module) = 0;
};

}  // namespace vexa
