// A size-rotating file writer: the one writer behind run.log and the security logs.
//
// Appends to its file; before a write that would take the file past the size
// limit it renames the file to "<base>-<local time>.<ext>" (time as
// 2024-03-01T10-22-33.456) and starts a new one. Rotated files beyond the
// backup limit or older than the age limit (judged by the time in their names)
// are removed by a background task, run once after opening and after each
// rotation. Writes to one writer are serialised; a single write larger than
// the limit is refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <sys/types.h>
#include <thread>

#include "common/result.h"

namespace vexa {

class RotatingFileWriter {
 public:
  struct Options {
    std::size_t max_bytes = 10u * 1024u * 1024u;
    std::size_t max_backups = 5;
    std::chrono::hours max_age = std::chrono::hours(24 * 30);
    mode_t mode = 0644;
    // Clock for rotated names and the age limit; replaced in tests.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  };

  static Result<std::unique_ptr<RotatingFileWriter>> Open(std::string path, Options options);
  static Result<std::unique_ptr<RotatingFileWriter>> Open(std::string path) { return Open(std::move(path), Options{}); }

  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends the bytes in one write, rotating first when they would not fit.
  Result<std::size_t> Write(std::string_view bytes);

  const std::string& path() const { return path_; }

  // The rotated name for a rotation at `when` (exposed for tests).
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point when);

  // Removes the rotated files beyond the limits now; the background task calls this.
  void RemoveOldBackups();

 private:
  RotatingFileWriter(std::string path, Options options);
  Result<void> OpenFile();
  Result<void> Rotate();
  void CleanerLoop(std::stop_token stop);
  void WakeCleaner();

  std::string path_;
  Options options_;
  std::mutex write_mutex_;
  int fd_ = -1;
  std::size_t size_ = 0;

  std::mutex clean_mutex_;
  std::condition_variable_any clean_cv_;
  bool clean_requested_ = false;
  std::jthread cleaner_;
};

}  // namespace vexa
