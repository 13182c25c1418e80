// The client's commands. Each prints its result on standard output, its
// errors as one sentence on standard error, and answers the exit status.
#pragma once

#include <string>

#include "connection.h"

namespace vexa::cli {

int Status(const Connection& c, bool json);
int PolicyApply(const Connection& c, const std::string& file);
int PolicyList(const Connection& c, bool json);
int PolicyDelete(const Connection& c, const std::string& name, const std::string& module);
int Events(const Connection& c, bool follow, bool json, std::size_t recent);
int Messages(const Connection& c, bool json);
// `job` is "scan", "repair" or "rollback".
int Baseline(const Connection& c, const std::string& job, const std::string& template_name);

// The counters of a report file's head: total, failed, succeeded and rate,
// as the report writes them; empty texts when the file can't be read.
struct ReportCounters {
  std::string total;
  std::string failed;
  std::string succeeded;
  std::string rate;
};
ReportCounters ReadReportCounters(const std::string& path);

}  // namespace vexa::cli
