#include "feeder/listener.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexa::feeder {
namespace {

std::string StepError(const std::string& where, const char* step, int err) {
  return fmt::format("listen {}: {}: {}", where, step, std::strerror(err));
}

std::atomic<Listener::AcceptFunction> g_accept{nullptr};

// Unexpected accept errors in a row after which accepting gives up: with
// pauses growing to a second, about a minute of nothing but failures.
constexpr int kMaxUnexpectedErrors = 64;

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& port) { return Listen(port, ""); }

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& port, const std::string& address) {
  const bool ipv6_literal = address.find(':') != std::string::npos;
  const std::string where =
      fmt::format("tcp {}:{}", ipv6_literal ? "[" + address + "]" : address, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(fmt::format("listen {}: {}", where, ::gai_strerror(rc)));
  }
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6 || ai->ai_family == AF_INET) candidates.push_back(ai);
  }
  // The IPv6 wildcard with mapped IPv4 addresses covers both families.
  std::stable_sort(candidates.begin(), candidates.end(), [](const addrinfo* a, const addrinfo* b) {
    return a->ai_family == AF_INET6 && b->ai_family != AF_INET6;
  });

  std::string error = fmt::format("listen {}: no address to bind", where);
  for (const addrinfo* ai : candidates) {
    const bool v6 = ai->ai_family == AF_INET6;
    UniqueFd sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) {
      error = StepError(where, "socket", errno);
      if (v6 && errno == EAFNOSUPPORT) continue;
      break;
    }
    int on = 1;
    int off = 0;
    // Allows a restart while old connections linger in TIME_WAIT; it does not
    // let two listeners share the port.
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      error = StepError(where, "bind", errno);
      // IPv6 switched off on this host: fall back to IPv4.
      if (v6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) continue;
      break;
    }
    if (::listen(sock.get(), SOMAXCONN) != 0) {
      error = StepError(where, "listen", errno);
      break;
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
      error = StepError(where, "eventfd", errno);
      break;
    }
    int bound = BoundPort(sock.get());
    if (bound < 0) {
      error = StepError(where, "getsockname", errno);
      break;
    }
    ::freeaddrinfo(found);
    return std::unique_ptr<Listener>(new Listener(std::move(sock), std::move(wake), bound));
  }
  ::freeaddrinfo(found);
  return Fail(error);
}

Result<std::unique_ptr<Listener>> Listener::ListenUnix(const std::string& path) {
  const std::string where = "unix " + path;
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fail(where + ": the path is too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(where + ": the path exists and is not a socket");
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return Fail(where + ": another process serves this socket");
    }
    ::unlink(path.c_str());
  }
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(StepError(where, "socket", errno));
  // Only the owner may connect. The socket is made in a directory that only
  // the owner can enter (the caller sees to that), so nobody can connect
  // before the mode is set.
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(StepError(where, "bind", errno));
  }
  if (::chmod(path.c_str(), 0600) != 0) return Fail(StepError(where, "chmod", errno));
  if (::listen(sock.get(), SOMAXCONN) != 0) return Fail(StepError(where, "listen", errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(StepError(where, "eventfd", errno));
  return std::unique_ptr<Listener>(new Listener(std::move(sock), std::move(wake), 0));
}

Listener::Accepted Listener::Accept() {
  int pause_ms = 0;  // grows while descriptors or memory run short, or errors repeat
  int unexpected = 0;
  auto grow_pause = [&pause_ms] { pause_ms = pause_ms == 0 ? 5 : std::min(pause_ms * 2, 1000); };
  for (;;) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    // While pausing, only a wake-up ends the wait early.
    int rc = pause_ms > 0 ? ::poll(fds, 1, pause_ms) : ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (++unexpected >= kMaxUnexpectedErrors) return {.error = fmt::format("poll: {}", std::strerror(errno))};
      grow_pause();
      continue;
    }
    if (fds[0].revents != 0) return {.stopped = true};
    if (pause_ms > 0 && rc == 0) {
      // Pause over: try accepting again.
    } else if (fds[1].revents == 0) {
      continue;
    }
    const AcceptFunction accept = g_accept.load(std::memory_order_relaxed);
    int fd = accept != nullptr ? accept(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)
                               : ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return {.fd = fd};
    }
    switch (errno) {
      case EAGAIN:
      case EINTR:
      case ECONNABORTED:
      case EPERM:  // refused by a firewall rule
      // Network errors that Linux passes on from the pending connection:
      // accept(2) says to treat them like EAGAIN.
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case ETIMEDOUT:
        pause_ms = 0;
        unexpected = 0;
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        unexpected = 0;
        grow_pause();
        continue;
      default:
        // Not one accept is known to return on a healthy socket; give it
        // time to clear before giving the listener up.
        if (++unexpected >= kMaxUnexpectedErrors) return {.error = fmt::format("accept: {}", std::strerror(errno))};
        grow_pause();
        continue;
    }
  }
}

void Listener::SetAcceptForTests(AcceptFunction accept) { g_accept.store(accept); }
void Listener::WaitForWake() {
  pollfd fd{wake_.get(), POLLIN, 0};
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

void Listener::Wake() {
  std::uint64_t one = 1;
  // The counter only grows; a full counter is already readable.
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace vexa::feeder
