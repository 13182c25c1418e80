// Small descriptor and text helpers used across components: whole writes,
// whole-file reads, white-space trimming and making client texts safe to log.
// This library depends on nothing else of the agent, so that the run log
// can use it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vexa {

// Writes all bytes, retrying short writes and interruptions. On failure the
// error text is the system's ("No space left on device"); `written`, when
// given, receives how many bytes did reach the descriptor.
Result<void> WriteAll(int fd, std::string_view data, std::size_t* written = nullptr);

struct ReadFileOptions {
  // More than this many bytes is an error rather than a huge allocation.
  std::size_t max_bytes = std::size_t{64} * 1024 * 1024;
  // Refuse anything but a regular file: a FIFO or a device named by mistake
  // (or on purpose) would block the reader or never end.
  bool regular_only = false;
};

// The whole content of a file. Errors read "open PATH: reason",
// "read PATH: reason" or "PATH: not a regular file".
Result<std::string> ReadWholeFile(const std::string& path, const ReadFileOptions& options = {});

// The text without ASCII white space (space, tab, line breaks, vertical tab,
// form feed) at either end.
std::string_view TrimSpace(std::string_view text);

// A text that came from a client, made safe for a one-line log record:
// control characters (line breaks included) and the backslash are written
// as escapes (\n, \r, \t, \\, \xNN), and a text longer than `max_bytes` is
// cut at a character boundary and marked with "...(N bytes)".
std::string LogSafe(std::string_view text, std::size_t max_bytes = 256);

}  // namespace vexa
