/*
 * Moves whole contents through descriptors and prepares text for use or for logging. The read and
 * write loops carry on after short transfers and interruptions, and report other system errors as
 * a Result. The text helpers do no input or output: TrimSpace returns a view into its argument,
 * while LogSafe builds a new string.
 */
#include "common/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace vexa {

// Each pass resumes at the first unwritten byte: if 4 of 10 bytes are taken, the next call offers
// the 6 from offset 4. Empty data succeeds without a system call.
Result<void> WriteAll(int fd, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (written != nullptr) *written = done;
      return Fail(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path, const ReadFileOptions& options) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  const int flags = O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  if (options.regular_only) {
    struct stat st {};
    // Tests the opened descriptor, not the path, so the file checked is the one that is read even
    // if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      // The limit is checked against bytes actually read, before they are appended, so `out` never
      // exceeds it. A file of exactly `max_bytes` is accepted.
      if (out.size() + static_cast<std::size_t>(n) > options.max_bytes) {
        return Fail(fmt::format("read {}: larger than {} bytes", path, options.max_bytes));
      }
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    }
  }
}

// The result points into `text` and is valid only as long as its storage. For "  a b " the first
// kept index is 2 and the last 4, giving length 3, "a b".
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string LogSafe(std::string_view text, std::size_t max_bytes) {
  std::string_view shown = text;
  if (shown.size() > max_bytes) {
    // With a limit of 4, "abcé" (5 bytes) would be cut inside the é; the cut moves back to 3 and
    // the result is "abc...(5 bytes)". The limit counts input bytes, so escapes can make the
    // result longer.
    std::size_t cut = max_bytes;
    // Back up over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut);
  }
  std::string out;
  out.reserve(shown.size() + 16);
  for (char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaping the backslash itself keeps a literal backslash followed by n distinct from an
      // escaped line break.
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  if (shown.size() < text.size()) out += fmt::format("...({} bytes)", text.size());
  return out;
}

}  // namespace vexa
