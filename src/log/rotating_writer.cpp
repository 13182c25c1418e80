#include "log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/io.h"
#include "log/console.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string ErrnoText(const char* what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Splits "dir/base.ext" into "dir/base" and ".ext" (the extension of the file name only).
std::pair<std::string, std::string> SplitExtension(const std::string& path) {
  fs::path p(path);
  std::string ext = p.extension().string();
  std::string stem = path.substr(0, path.size() - ext.size());
  return {stem, ext};
}

constexpr std::size_t kTimeTextLen = 23;  // 2024-03-01T10-22-33.456

std::string TimeText(Clock::time_point when) {
  auto secs = Clock::to_time_t(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &local);
  return fmt::format("{}.{:03d}", buf, millis);
}

// Reads the time back out of a rotated name's time text; nullopt when it is not one.
std::optional<Clock::time_point> ParseTimeText(std::string_view text) {
  if (text.size() != kTimeTextLen) return std::nullopt;
  std::tm local{};
  std::string s(text.substr(0, 19));
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H-%M-%S", &local);
  if (end == nullptr || *end != '\0' || text[19] != '.') return std::nullopt;
  int millis = 0;
  for (char c : text.substr(20)) {
    if (c < '0' || c > '9') return std::nullopt;
    millis = millis * 10 + (c - '0');
  }
  local.tm_isdst = -1;
  std::time_t secs = std::mktime(&local);
  if (secs == -1) return std::nullopt;
  return Clock::from_time_t(secs) + std::chrono::milliseconds(millis);
}

// One line on standard error, for trouble that the log itself cannot carry.
void ReportOnStderr(const std::string& text) {
  (void)console::Err(text + "\n");
}

}  // namespace

std::string RotatingFileWriter::BackupName(const std::string& path, Clock::time_point when) {
  auto [stem, ext] = SplitExtension(path);
  return fmt::format("{}-{}{}", stem, TimeText(when), ext);
}

RotatingFileWriter::RotatingFileWriter(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {}

Result<std::unique_ptr<RotatingFileWriter>> RotatingFileWriter::Open(std::string path, Options options) {
  std::unique_ptr<RotatingFileWriter> writer(new RotatingFileWriter(std::move(path), std::move(options)));
  if (auto opened = writer->OpenFile(); !opened) return std::unexpected(opened.error());
  writer->cleaner_ = std::jthread([w = writer.get()](std::stop_token stop) { w->CleanerLoop(stop); });
  writer->WakeCleaner();
  return writer;
}

RotatingFileWriter::~RotatingFileWriter() {
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    clean_cv_.notify_all();
    cleaner_.join();
  }
}

Result<void> RotatingFileWriter::OpenFile() {
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, options_.mode));
  if (!fd && errno == ENOENT && opened_once_) {
    // The directory is gone (removed while we ran): make it again. A
    // directory that was missing from the start is the caller's error.
    std::error_code ec;
    const fs::path dir = fs::path(path_).parent_path();
    if (!dir.empty() && fs::create_directories(dir, ec)) {
      fd = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, options_.mode));
    }
  }
  if (!fd) return Fail(ErrnoText("open", path_));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoText("stat", path_));
  fd_ = std::move(fd);
  opened_once_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = static_cast<std::size_t>(st.st_size);
  return {};
}

void RotatingFileWriter::FollowPath() {
  if (!fd_) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return;
  // Whatever is at the path now, our file is no longer there: records
  // written to it would be lost with it.
  fd_.reset();
  pending_break_ = false;
  if (!loss_reported_) {
    ReportOnStderr(fmt::format("log file {} was removed or replaced; writing to a new one", path_));
    loss_reported_ = true;
  }
}

Result<void> RotatingFileWriter::Rotate() {
  fd_.reset();
  pending_break_ = false;
  // Two rotations within one millisecond would share a name; step the time on
  // until the name is free so that no backup is overwritten.
  auto when = options_.now();
  std::string backup = BackupName(path_, when);
  std::error_code ec;
  for (int i = 0; i < 1000 && fs::exists(backup, ec); ++i) {
    when += std::chrono::milliseconds(1);
    backup = BackupName(path_, when);
  }
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    auto err = ErrnoText("rename", path_);
    // Keep appending to the old file rather than losing lines.
    (void)OpenFile();
    return Fail(err);
  }
  auto opened = OpenFile();
  WakeCleaner();
  return opened;
}

Result<std::size_t> RotatingFileWriter::Write(std::string_view bytes) {
  if (bytes.size() > options_.max_bytes) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", bytes.size(), options_.max_bytes));
  }
  std::lock_guard lock(write_mutex_);
  FollowPath();
  if (!fd_) {
    if (auto opened = OpenFile(); !opened) {
      if (!loss_reported_) {
        ReportOnStderr(fmt::format("log file {} cannot be written: {}", path_, opened.error().message));
        loss_reported_ = true;
      }
      return std::unexpected(opened.error());
    }
  }
  if (size_ + bytes.size() > options_.max_bytes) {
    if (auto rotated = Rotate(); !rotated) return std::unexpected(rotated.error());
  }
  if (auto written = WriteRecord(bytes); !written) return std::unexpected(written.error());
  loss_reported_ = false;
  return bytes.size();
}

Result<void> RotatingFileWriter::WriteRecord(std::string_view bytes) {
  if (pending_break_) {
    if (auto ended = WriteAll(fd_.get(), "\n"); !ended) {
      return Fail(fmt::format("write {}: {}", path_, ended.error().message));
    }
    pending_break_ = false;
    size_ += 1;
  }
  std::size_t done = 0;
  auto written = WriteAll(fd_.get(), bytes, &done);
  if (written) {
    size_ += bytes.size();
    return {};
  }
  if (done > 0) {
    // Part of the record reached the file: take it back, or at least end it,
    // so that the next record starts a line of its own. Appends leave the
    // offset at the end of what we wrote.
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (end >= static_cast<off_t>(done) && ::ftruncate(fd_.get(), end - static_cast<off_t>(done)) == 0) {
      (void)::lseek(fd_.get(), 0, SEEK_END);
    } else {
      size_ += done;
      pending_break_ = true;
    }
  }
  return Fail(fmt::format("write {}: {}", path_, written.error().message));
}

void RotatingFileWriter::WakeCleaner() {
  {
    std::lock_guard lock(clean_mutex_);
    clean_requested_ = true;
  }
  clean_cv_.notify_all();
}

void RotatingFileWriter::CleanerLoop(std::stop_token stop) {
  std::unique_lock lock(clean_mutex_);
  while (!stop.stop_requested()) {
    clean_cv_.wait(lock, stop, [this] { return clean_requested_; });
    if (stop.stop_requested()) break;
    clean_requested_ = false;
    lock.unlock();
    RemoveOldBackups();
    lock.lock();
  }
}

void RotatingFileWriter::RemoveOldBackups() {
  auto [stem, ext] = SplitExtension(path_);
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  std::string prefix = fs::path(stem).filename().string() + "-";

  struct Backup {
    fs::path path;
    Clock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kTimeTextLen + ext.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
    auto time = ParseTimeText(std::string_view(name).substr(prefix.size(), kTimeTextLen));
    if (!time) continue;
    backups.push_back({entry.path(), *time});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  auto cutoff = options_.now() - options_.max_age;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    if (i >= options_.max_backups || backups[i].time < cutoff) fs::remove(backups[i].path, ec);
  }
}

}  // namespace vexa
