// Baseline compliance jobs: scan, repair and rollback a template's items by
// running one script per item, each job writing a report file.
//
// Relative paths (templates, item scripts, reports, rollback files) are
// resolved from the working directory, which is the agent's executable
// directory. A job runs in its caller's thread until all its scripts have
// ended; jobs keep no state between calls and may run at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "common/result.h"

namespace vexa::compliance {

struct BaselineOptions {
  // The item catalogue (display names and expected values).
  std::string catalogue = paths::kBaselineCatalogue;
  // Source of the times in report heads and in report and rollback names.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// Mode letters handed to the item scripts.
inline constexpr std::string_view kModeScan = "c";
inline constexpr std::string_view kModeRepair = "s";
inline constexpr std::string_view kModeRollback = "b";

struct BaselineJob {
  // The report file's path, relative to the working directory; given also
  // when the template could not be opened. Empty when no report was
  // written: the report could not be created, the template name was
  // refused (it must be a single file name in the template directory,
  // without control characters), or the agent is shutting down. No script
  // runs then.
  std::string report_path;
  // Fails when the template cannot be opened and in the cases above.
  Result<void> status;
};

BaselineJob ExecuteScanFromTemplate(std::string_view template_name, std::string_view mode,
                                    const BaselineOptions& options = {});
BaselineJob ExecuteRepairFromTemplate(std::string_view template_name, std::string_view mode,
                                      const BaselineOptions& options = {});
BaselineJob ExecuteRollbackFromTemplate(std::string_view template_name, std::string_view mode,
                                        const BaselineOptions& options = {});

// Stops the jobs running now, for shutdown: no further item or job starts,
// and every script still running is ended with its whole process group
// (SIGTERM, then SIGKILL when `grace` has passed). Each job still closes its
// report with the counters so far. Returns once they have all finished, or
// after twice the grace.
void StopRunningJobs(std::chrono::milliseconds grace = std::chrono::seconds(2));

// The path made absolute against the working directory and cleaned
// lexically; an empty path gives the working directory itself.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace vexa::compliance
