#include "module/compliance/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/unique_fd.h"

namespace vexa::compliance {

// "." and ".." parts are resolved lexically and symbolic links are not
// followed, so the path shows where the job looked, not where links lead.
Result<std::string> AbsolutePath(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(fmt::format("getwd: {}", std::strerror(errno)));
    p = std::filesystem::path(cwd) / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> LineReader::Next() {
  if (failed_) return std::nullopt;
  while (true) {
    const std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (done_) {
      if (pos_ >= buf_.size()) return std::nullopt;
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The unfinished line moves to the front; it must fit the limit.
    buf_.erase(0, pos_);
    pos_ = 0;
    if (buf_.size() >= kMaxLine) return std::nullopt;
    char chunk[8192];
    const std::size_t want = std::min(sizeof chunk, kMaxLine - buf_.size());
    ssize_t n = ::read(fd_, chunk, want);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      done_ = true;
    } else if (errno != EINTR) {
      // A read error ends the lines; an unfinished line before it is dropped.
      failed_ = true;
      return std::nullopt;
    }
  }
}

}  // namespace vexa::compliance
