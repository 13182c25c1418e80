// Common functions shared by many components: running commands, trimming
// texts that come from the kernel, deleting listed files, time texts and a
// few host facts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexa {

// Runs the program and answers its standard output and standard error
// together; empty when it can't be started or ends with a non-zero status.
// Its standard input is a pipe holding one fixed line of text.
std::string GetCommandOutputWithoutErr(const std::string& program, const std::vector<std::string>& args);

// Runs the program to its end with its output discarded; the start or exit error.
Result<void> RunCommandAndWaitWithErr(const std::string& program, const std::vector<std::string>& args);

// Keeps only letters, decimal digits, Han characters and punctuation (by
// code point); drops white space, controls (NUL included), symbols, marks and
// bytes that are not valid UTF-8.
std::string TrimString(std::string_view text);
// The same into `out`, whose storage is reused (for per-event work).
void TrimStringInto(std::string_view text, std::string& out);

// Deletes every file (or empty directory) named in the list file, one path a
// line. Missing paths are passed over silently; the list file stays.
void DeleteFileInPathFile(const std::string& list_path);

// The moment as whole seconds since the epoch and as UTC text
// "2024-03-05T08:09:10.123456Z".
struct DateTime {
  std::int64_t seconds = 0;
  std::string text;
};
DateTime GetDateTimeNow();
DateTime FormatDateTime(std::chrono::system_clock::time_point when);

// True when KUBERNETES_SERVICE_HOST is set (even empty) or the cluster's
// secrets directory exists.
bool IsInK8sCluster();

// The BPF pin root.
std::string GetMapRoot();

// Replaces the file with `content` (mode 0600): written beside it under a
// temporary name and renamed over it, so a reader never sees half a file and
// a link planted at the path is replaced, not followed.
Result<void> WriteToFile(std::string_view content, const std::string& path);

// How ReplaceFile writes.
struct ReplaceFileOptions {
  unsigned mode = 0600;  // permission bits of the new file (the file-creation mask applies)
  bool durable = true;   // flush the file and its directory to disk
};
// Replaces the file with `content` as WriteToFile does, durably: the new
// content is on disk before the rename, and the rename is on disk before
// the call returns, so a crash leaves the old file or the new one, whole.
// The temporary file is named IsReplaceFileTemporary-wise in the same
// directory; a crash may leave one behind.
Result<void> ReplaceFile(std::string_view content, const std::string& path, const ReplaceFileOptions& options);
// Whether a directory entry's name is one of ReplaceFile's temporary files
// (".<name>.tmp-XXXXXX").
bool IsReplaceFileTemporary(std::string_view name);

}  // namespace vexa
