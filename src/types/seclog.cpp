/*
 * Turns a security event into its JSON line with one chain of writer calls, whose order fixes the
 * key order; the string form runs the appending form on a fresh buffer.
 */
#include "types/seclog.h"

#include "common/json_writer.h"

namespace vexa {

void AppendSecLogJson(const SecLog& log, std::string& out) {
  json::Writer w(out);
  // A record with PID 7 and UID 0 gets a pid key but no uid key.
  w.BeginObject()
      .MemberIfSet("time", log.Time)
      .MemberIfSet("logType", log.LogType)
      .MemberIfSet("action", log.Action)
      .MemberIfSet("hostName", log.HostName)
      .MemberIfSet("source", log.Source)
      .MemberIfSet("path", log.Path)
      .MemberIfSet("operation", log.Operation)
      .MemberIfSet("user", log.User)
      .MemberUintIfSet("pid", log.PID)
      .MemberUintIfSet("ppid", log.PPID)
      .MemberUintIfSet("uid", log.UID)
      .MemberIfSet("severity", log.Severity)
      .MemberStringsIfSet("tags", log.Tags)
      .MemberIfSet("message", log.Message)
      .EndObject();
}

std::string SecLogJson(const SecLog& log) {
  std::string out;
  AppendSecLogJson(log, out);
  return out;
}

}  // namespace vexa
