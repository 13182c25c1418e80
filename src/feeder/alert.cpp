/*
 * Turns one security event into the protobuf record that Feeder::PushSecLog publishes to alert
 * streams. The caller passes the same thread-local record for event after event, so what is
 * appended to here is cleared or trimmed first; otherwise text from the previous event would leak
 * into the next.
 */
#include "feeder/alert.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace vexa::feeder {
namespace {

// Actions under which the kernel refused the operation.
bool Refused(std::string_view action) { return action == "Block" || action == "block" || action == "kill"; }

void Assign(std::string* field, std::string_view value) { field->assign(value.data(), value.size()); }

}  // namespace

void FillAlert(const SecLog& log, std::string_view module, std::string_view host, std::string_view enforcer,
               ::feeder::Alert& alert) {
  const auto now = std::chrono::system_clock::now();
  // Rounding down keeps the remainder within 0 to 999999 microseconds: 12.000345 s splits into 12
  // and 345, printed as ".000345". The numeric timestamp and the text thus name the same second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&t, &utc);

  alert.set_timestamp(static_cast<int64_t>(t));
  std::string* updated = alert.mutable_updatedtime();
  updated->clear();
  fmt::format_to(std::back_inserter(*updated), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  Assign(alert.mutable_hostname(), log.HostName.empty() ? host : std::string_view(log.HostName));
  alert.set_hostpid(static_cast<int32_t>(log.PID));
  alert.set_hostppid(static_cast<int32_t>(log.PPID));
  alert.set_pid(static_cast<int32_t>(log.PID));
  alert.set_ppid(static_cast<int32_t>(log.PPID));
  // An ActorUID that is present wins even when it is 0; UID is used only when there is none.
  alert.set_uid(static_cast<int32_t>(log.ActorUID.value_or(log.UID)));
  Assign(alert.mutable_processname(), log.Source);
  Assign(alert.mutable_policyname(), log.PolicyName);
  Assign(alert.mutable_severity(), log.Severity);
  std::string* tags = alert.mutable_tags();
  tags->clear();
  // Slots are reused: with three tags left over and "a", "b" arriving, one slot is removed, two
  // are rewritten, and the joined text becomes "a,b".
  auto* atags = alert.mutable_atags();
  while (atags->size() > static_cast<int>(log.Tags.size())) atags->RemoveLast();
  for (std::size_t i = 0; i < log.Tags.size(); ++i) {
    if (i > 0) tags->push_back(',');
    tags->append(log.Tags[i]);
    if (static_cast<int>(i) < atags->size()) {
      atags->Mutable(static_cast<int>(i))->assign(log.Tags[i]);
    } else {
      atags->Add()->assign(log.Tags[i]);
    }
  }
  Assign(alert.mutable_message(), log.Message);
  Assign(alert.mutable_type(), log.LogType.empty() ? module : std::string_view(log.LogType));
  Assign(alert.mutable_source(), log.Source);
  Assign(alert.mutable_operation(), log.Operation);
  Assign(alert.mutable_resource(), log.Path);
  std::string* data = alert.mutable_data();
  // Cleared even when the event has no user, since the append below is conditional.
  data->clear();
  if (!log.User.empty()) {
    data->append("user=");
    data->append(log.User);
  }
  Assign(alert.mutable_enforcer(), enforcer);
  Assign(alert.mutable_action(), log.Action);
  Assign(alert.mutable_result(), Refused(log.Action) ? "Permission denied" : "Passed");
}

}  // namespace vexa::feeder
