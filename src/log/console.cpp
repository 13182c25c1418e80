#include "log/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "common/unique_fd.h"

namespace vexa::console {
namespace {

std::atomic<std::uint64_t> g_dropped{0};

// One standard stream. Waiting is avoided in one of three ways, chosen when
// the stream is first used: a socket is written with MSG_DONTWAIT; a pipe,
// FIFO or terminal is reopened through /proc as a description of our own
// with O_NONBLOCK set (setting it on the inherited description would change
// it for every other process sharing it); a regular file or device never
// makes a writer wait for a reader and is written as it is.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}

  bool Write(std::string_view text, int* error) {
    std::lock_guard lock(mutex_);
    if (!ready_) Prepare();
    if (cut_) {
      // The previous line was cut short by a full stream: end it first.
      if (WriteSome("\n") != 1) return Drop(error);
      cut_ = false;
    }
    const ssize_t n = WriteSome(text);
    if (n == static_cast<ssize_t>(text.size())) return true;
    if (n > 0) {
      cut_ = true;
      return Drop(error);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Drop(error);
    if (error != nullptr) *error = errno;
    return false;
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    own_.reset();
    ready_ = false;
    cut_ = false;
  }

 private:
  enum class Kind { Plain, Socket, Reopened, Polled };

  void Prepare() {
    ready_ = true;
    kind_ = Kind::Plain;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      kind_ = Kind::Socket;
      return;
    }
    if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && ::isatty(fd_))) return;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    own_ = UniqueFd(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Without /proc, ask before each write whether the stream has room.
    kind_ = own_ ? Kind::Reopened : Kind::Polled;
  }

  // One write without waiting; what the kernel took, or -1 with errno.
  ssize_t WriteSome(std::string_view text) {
    for (;;) {
      ssize_t n = -1;
      switch (kind_) {
        case Kind::Plain:
          n = ::write(fd_, text.data(), text.size());
          break;
        case Kind::Socket:
          n = ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          break;
        case Kind::Reopened:
          n = ::write(own_.get(), text.data(), text.size());
          break;
        case Kind::Polled: {
          pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
            errno = EAGAIN;
            return -1;
          }
          n = ::write(fd_, text.data(), text.size());
          break;
        }
      }
      if (n < 0 && errno == EINTR) continue;
      // A plain descriptor may still be a blocking one; whatever it took counts.
      if (n >= 0 && static_cast<std::size_t>(n) < text.size() && kind_ == Kind::Plain) {
        text.remove_prefix(static_cast<std::size_t>(n));
        ssize_t more = WriteSome(text);
        return more < 0 ? n : n + more;
      }
      return n;
    }
  }

  bool Drop(int* error) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    if (error != nullptr) *error = EAGAIN;
    return false;
  }

  const int fd_;
  std::mutex mutex_;
  bool ready_ = false;
  bool cut_ = false;
  Kind kind_ = Kind::Plain;
  UniqueFd own_;
};

Stream& StdoutStream() {
  static Stream stream(STDOUT_FILENO);
  return stream;
}

Stream& StderrStream() {
  static Stream stream(STDERR_FILENO);
  return stream;
}

}  // namespace

bool Out(std::string_view text, int* error) { return StdoutStream().Write(text, error); }
bool Err(std::string_view text, int* error) { return StderrStream().Write(text, error); }
std::uint64_t Dropped() { return g_dropped.load(std::memory_order_relaxed); }

void ResetForTests() {
  StdoutStream().Reset();
  StderrStream().Reset();
}

}  // namespace vexa::console
