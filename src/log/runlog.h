// The agent's run log: one process-wide logger writing console records
// ("<local time with microseconds>\t<LEVEL>\t<message>") to standard output and
// to the rotating file /opt/Vexa/log/run.log. Safe for use from any thread;
// records never interleave within a line. ERROR records carry a call-stack
// trace after the message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/result.h"
#include "log/rotating_writer.h"

namespace vexa::runlog {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The level in capitals, as records and published messages show it.
constexpr std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

struct Options {
  Level threshold = Level::Info;
  std::string file = paths::kRunLog;
  bool to_stdout = true;
  RotatingFileWriter::Options rotation{};
};

// Sets the logger up once, at program start. Fails when the run-log file
// cannot be opened; the caller then reports on standard error and exits.
// Until Setup succeeds, records go to standard output only, at INFO.
Result<void> Setup(const Options& options);

// The threshold that Setup installed; records below it are dropped.
Level Threshold();
inline bool Enabled(Level level) { return level >= Threshold(); }

// Writes one record (the text is written as it is, never used as a format).
void Write(Level level, std::string_view text);

// The layout of one record without the trace (exposed for tests).
std::string FormatRecord(Level level, std::string_view text);

inline void Print(std::string_view text) { Write(Level::Info, text); }
inline void Debug(std::string_view text) { Write(Level::Debug, text); }
inline void Warn(std::string_view text) { Write(Level::Warn, text); }
inline void Err(std::string_view text) { Write(Level::Error, text); }

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Info)) Write(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Warn)) Write(Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errf(fmt::format_string<Args...> format, Args&&... args) {
  Write(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vexa::runlog
