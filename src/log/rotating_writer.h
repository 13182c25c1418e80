// A size-rotating file writer: the one writer behind run.log and the security logs.
//
// Appends to its file; before a write that would take the file past the size
// limit it renames the file to "<base>-<local time>.<ext>" (time as
// 2024-03-01T10-22-33.456) and starts a new one. Rotated files beyond the
// backup limit or older than the age limit (judged by the time in their names)
// are removed by a background task, run once after opening and after each
// rotation. Writes to one writer are serialised; a single write larger than
// the limit is refused.
//
// The file stays whole under trouble: a file removed or replaced behind the
// writer's back (its directory deleted, say) is noticed at the next write and
// made again, directory included, with one line on standard error; a write
// cut short (a full disk) is taken back, so that the file holds whole
// records only.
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
#include "common/unique_fd.h"

namespace vexa {

class RotatingFileWriter {
 public:
  struct Options {
    std::size_t max_bytes = 10u * 1024u * 1024u;
    std::size_t max_backups = 5;
    std::chrono::hours max_age = std::chrono::hours(24 * 30);
    mode_t mode = 0644;
    // Clock for rotated names and the age limit; replaced in tests. Called
    // from the writing threads and from the cleaning task alike.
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
  // Reopens the file when the path no longer names the file we hold.
  void FollowPath();
  Result<void> WriteRecord(std::string_view bytes);
  void CleanerLoop(std::stop_token stop);
  void WakeCleaner();

  std::string path_;
  Options options_;
  std::mutex write_mutex_;
  UniqueFd fd_;
  dev_t dev_ = 0;  // identity of the open file, to notice it being replaced
  ino_t ino_ = 0;
  std::size_t size_ = 0;
  // A cut-short record could not be taken back: end it before the next one.
  bool pending_break_ = false;
  // The path has been found gone; reported once until it is written again.
  bool loss_reported_ = false;
  bool opened_once_ = false;

  std::mutex clean_mutex_;
  std::condition_variable_any clean_cv_;
  bool clean_requested_ = false;
  std::jthread cleaner_;
};

}  // namespace vexa
