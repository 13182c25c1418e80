/*
 * Turns a level and a text into one tab-separated line and hands it to standard output and the
 * rotating file. A record passes the process-wide threshold first, then a spdlog logger whose
 * single sink formats it and writes both copies under the sink's mutex. The logger sits in a
 * shared pointer that Setup replaces atomically, so a writer already holding the old one finishes
 * on it. Error records get a stack trace appended to their text before logging, which makes
 * message and trace one record.
 */
#include "log/runlog.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "common/io.h"
#include "log/console.h"

namespace vexa::runlog {
namespace {

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Folds spdlog's wider range into the four levels: trace becomes Debug, critical becomes Error,
// and anything unlisted counts as Info.
Level FromSpd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Info;
  }
}

// "%*" in the pattern: the level in capitals.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto word = LevelWord(FromSpd(msg.level));
    dest.append(word.data(), word.data() + word.size());
  }
  // The pattern formatter clones its custom flags whenever it is itself cloned, so each copy needs
  // its own instance.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> MakeFormatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  // The flag must be registered before set_pattern, which compiles the pattern and looks up '*' at
  // that moment.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S.%f\t%*\t%v");
  return formatter;
}

// Formats each record once and hands the whole line to standard output and to
// the rotating file in one write each; the sink's mutex keeps lines whole.
class CombinedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CombinedSink(std::unique_ptr<RotatingFileWriter> file, bool to_stdout)
      : file_(std::move(file)), to_stdout_(to_stdout) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A failing output does not keep the record from the other one, and the
    // console never makes the file wait.
    if (to_stdout_ && console::Out(std::string_view(line.data(), line.size()))) ReportDropped();
    // The file gets the record even when standard output refused it; a null file_ means console
    // only.
    if (file_) (void)file_->Write(std::string_view(line.data(), line.size()));
  }

  // Once standard output takes lines again, says how many it missed.
  void ReportDropped() {
    // Runs under the sink's mutex, so reported_ needs no protection of its own. With 7 drops
    // counted and 4 already reported, the notice says 3.
    const std::uint64_t dropped = console::Dropped();
    if (dropped == reported_) return;
    const std::string text = fmt::format("Standard output could not take {} console lines; they were dropped from it",
                                         dropped - reported_);
    // Stored before the notice goes out: if the console drops the notice too, that drop raises the
    // count and shows up in the next one.
    reported_ = dropped;
    spdlog::details::log_msg notice("", spdlog::level::warn, spdlog::string_view_t(text.data(), text.size()));
    spdlog::memory_buf_t line;
    formatter_->format(notice, line);
    (void)console::Out(std::string_view(line.data(), line.size()));
    if (file_) (void)file_->Write(std::string_view(line.data(), line.size()));
  }
  // Nothing is buffered here between records, so there is nothing to flush.
  void flush_() override {}

 private:
  std::unique_ptr<RotatingFileWriter> file_;
  bool to_stdout_;
  // Starts at the current count, so a new sink does not announce drops from before it existed.
  std::uint64_t reported_ = console::Dropped();
};

std::atomic<Level> g_threshold{Level::Info};

std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<CombinedSink> sink, Level threshold) {
  sink->set_formatter(MakeFormatter());
  auto logger = std::make_shared<spdlog::logger>("run", std::move(sink));
  logger->set_level(ToSpd(threshold));
  return logger;
}

// Until Setup runs, records go to standard output only.
std::shared_ptr<spdlog::logger>& Logger() {
  // Returned by reference so that Setup can swap the pointer in place; once threads are running,
  // access it only through the atomic shared_ptr functions.
  static std::shared_ptr<spdlog::logger> logger =
      MakeLogger(std::make_shared<CombinedSink>(nullptr, true), Level::Info);
  return logger;
}
std::mutex g_setup_mutex;

std::string StackTrace() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  // Skip this function and Write itself.
  for (int i = 2; i < count; ++i) {
    std::string line = symbols ? symbols[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x12) [0x...]": demangle the name part when there is one.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // For "app(_Z3foov+0x12)", open is 3 and plus is 11, giving the 7 characters "_Z3foov" and
    // then "app(foo()+0x12)". A frame without a name, "app(+0x12)", stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) line = line.substr(0, open + 1) + demangled + line.substr(plus);
      std::free(demangled);
    }
    out += "\t";
    out += line;
    if (i + 1 < count) out += "\n";
  }
  // backtrace_symbols returns one allocated block, so the strings inside are not freed separately.
  std::free(symbols);
  return out;
}

}  // namespace

Result<void> Setup(const Options& options) {
  std::lock_guard lock(g_setup_mutex);
  // Opened before anything is replaced, so a failure leaves the current logger and threshold
  // working.
  auto file = RotatingFileWriter::Open(options.file, options.rotation);
  if (!file) return std::unexpected(file.error());
  auto sink = std::make_shared<CombinedSink>(std::move(*file), options.to_stdout);
  std::atomic_store(&Logger(), MakeLogger(std::move(sink), options.threshold));
  g_threshold.store(options.threshold);
  return {};
}

Level Threshold() { return g_threshold.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view text) {
  if (!Enabled(level)) return;
  // This copy keeps the logger and its sink alive until the record is written, even if Setup swaps
  // them meanwhile.
  auto logger = std::atomic_load(&Logger());
  if (level == Level::Error) {
    std::string with_trace(text);
    with_trace += "\n";
    with_trace += StackTrace();
    logger->log(ToSpd(level), spdlog::string_view_t(with_trace.data(), with_trace.size()));
    return;
  }
  logger->log(ToSpd(level), spdlog::string_view_t(text.data(), text.size()));
}

std::string FormatRecord(Level level, std::string_view text) {
  spdlog::details::log_msg msg("", ToSpd(level), spdlog::string_view_t(text.data(), text.size()));
  spdlog::memory_buf_t line;
  MakeFormatter()->format(msg, line);
  return std::string(line.data(), line.size());
}

}  // namespace vexa::runlog
