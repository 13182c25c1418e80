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

Result<void> WriteAll(int fd, const char* data, std::size_t len, const std::string& path) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText("write", path));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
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
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RotatingFileWriter::OpenFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, options_.mode);
  if (fd < 0) return Fail(ErrnoText("open", path_));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = ErrnoText("stat", path_);
    ::close(fd);
    return Fail(err);
  }
  fd_ = fd;
  size_ = static_cast<std::size_t>(st.st_size);
  return {};
}

Result<void> RotatingFileWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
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
  if (fd_ < 0) {
    if (auto opened = OpenFile(); !opened) return std::unexpected(opened.error());
  }
  if (size_ + bytes.size() > options_.max_bytes) {
    if (auto rotated = Rotate(); !rotated) return std::unexpected(rotated.error());
  }
  if (auto written = WriteAll(fd_, bytes.data(), bytes.size(), path_); !written) {
    return std::unexpected(written.error());
  }
  size_ += bytes.size();
  return bytes.size();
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
