// The report family (Print, Printf, Debug, ..., Errf) as an interface, so that
// components report through the feeder in the agent and through the run log
// alone in tools and tests.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log/runlog.h"

namespace vexa {

class Reporter {
 public:
  virtual ~Reporter() = default;

  // One finished text at one level; never used as a format again.
  virtual void Report(runlog::Level level, std::string_view text) = 0;

  void Print(std::string_view text) { Report(runlog::Level::Info, text); }
  void Debug(std::string_view text) { Report(runlog::Level::Debug, text); }
  void Warn(std::string_view text) { Report(runlog::Level::Warn, text); }
  void Err(std::string_view text) { Report(runlog::Level::Error, text); }

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Report(runlog::Level::Info, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Report(runlog::Level::Debug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Report(runlog::Level::Warn, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errf(fmt::format_string<Args...> format, Args&&... args) {
    Report(runlog::Level::Error, fmt::format(format, std::forward<Args>(args)...));
  }
};

// Reports to the run log only.
class RunLogReporter final : public Reporter {
 public:
  void Report(runlog::Level level, std::string_view text) override { runlog::Write(level, text); }
};

}  // namespace vexa
