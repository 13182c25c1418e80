// Baseline report files (head with counter placeholders, fixed-width rows,
// closing notice) and the naming, finding and retiring of rollback files.
// Paths are relative to the working directory, times are local.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vexa::compliance {

using TimePoint = std::chrono::system_clock::time_point;

enum class JobKind { Scan, Repair, Rollback };

// 2024-03-05_08_09_10, as used in report and rollback names.
std::string FormatNameTime(TimePoint t);
// 2024-03-05 08:09:10, as shown in report heads.
std::string FormatHeadTime(TimePoint t);

struct ReportFile {
  UniqueFd fd;       // not open when the file could not be created
  std::string path;  // given even then
};

// Creates "<report dir><prefix>_<time>" (read-write, 0666 before umask). A
// name already taken gets "_1", "_2", ... appended, so that no job truncates
// another job's report.
ReportFile createFileByPrefix(std::string_view prefix, TimePoint now);

// The whole nine-line head, with the placeholder words for the counters.
std::string BuildResultHead(JobKind kind, std::string_view template_shown, std::string_view catalogue_shown,
                            std::string_view time_shown);

// Line 3 of a head: the label and the template's absolute path.
std::string getTemplateNameHeadStrWithAbsName(const std::string& template_path, std::string_view label);

// Write the head for the job kind in one piece; failures are logged.
void writeScanResultHead(const std::string& template_path, int fd, TimePoint now);
void writeRepairResultHead(const std::string& template_path, int fd, TimePoint now);
void writeRollbackResultHead(const std::string& template_path, int fd, TimePoint now);

// One table line: five fields of 10, 100, 20, 20 and 20 display columns.
std::string FormatRow(std::string_view f1, std::string_view f2, std::string_view f3, std::string_view f4,
                      std::string_view f5);

// Writes one row straight to the report file.
void writeStringToFile(std::string_view f1, std::string_view f2, std::string_view f3, std::string_view f4, int fd,
                       std::string_view f5);

// The closing notice of repair and rollback reports.
std::string BuildResultTail();
void writeScanResultTail(const std::string& template_path, int fd);

// Replaces in each line the first of the words "count", "failCount",
// "succCount", "succPercent" that the line contains (every occurrence of it)
// by the total, the failed, the succeeded counter or the success rate with
// two decimals (0.00 when nothing was counted).
std::string ReplaceCounters(std::string_view content, int total, int succeeded, int failed);

// Fills the counters into the report. Without an open report it leaves an
// empty file at the path when none exists there. Always succeeds.
Result<void> replaceResultHead(int total, int succeeded, int failed, int fd, const std::string& path);

// The rollback file a repair job hands to its scripts. The name is held for
// this job until the object is destroyed, so that repairs of one template
// started in the same second never share a file.
class RollbackName {
 public:
  RollbackName() = default;
  RollbackName(std::string path, std::string reserved);
  ~RollbackName();
  RollbackName(RollbackName&& other) noexcept;
  RollbackName& operator=(RollbackName&& other) noexcept;
  RollbackName(const RollbackName&) = delete;
  RollbackName& operator=(const RollbackName&) = delete;

  const std::string& path() const { return path_; }

 private:
  void Release();
  std::string path_;
  std::string reserved_;
};

// Names "<rollback dir><template>_<time>" made absolute; the file is not
// created. A name taken on disk (also in its retired form) or by a running
// job gets "_1", "_2", ... appended.
RollbackName createRollbackFile(std::string_view template_name, TimePoint now);

// True when the file name is one that createRollbackFile makes for the
// template: "<template>_<time>", maybe with a "_N" suffix. Another
// template's file whose name merely begins with this template's is not.
bool IsRollbackFileOf(std::string_view file_name, std::string_view template_name);

// The newest rollback file of the template (the first in name order among
// equal times) that no other running job holds, as an absolute path, held
// for this job until the object is destroyed, so that rollbacks running at
// the same time never undo the same change twice. The path is empty when
// there is none. Fails when the rollback directory cannot be listed.
Result<RollbackName> findLatestRollbackFileByTemplate(std::string_view template_name);

// Retires a rollback file by renaming it to its own name with a leading ".".
void backRollbackFile(const std::string& path);

}  // namespace vexa::compliance
