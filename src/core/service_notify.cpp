/*
 * Keeps the service manager's socket name in one process-wide string and sends each notice as a
 * single datagram over a socket opened just for it. Until the name is taken it is empty, and both
 * notices return false without using up their one send.
 */
#include "core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace vexa::service {
namespace {

std::string& Socket() {
  static std::string socket;
  return socket;
}

std::atomic<bool> g_ready_sent{false};
std::atomic<bool> g_stopping_sent{false};

}  // namespace

void TakeNotifySocket() {
  if (const char* value = std::getenv("NOTIFY_SOCKET"); value != nullptr) Socket() = value;
  ::unsetenv("NOTIFY_SOCKET");
}

const std::string& NotifySocket() { return Socket(); }

bool SendNotice(const std::string& socket, std::string_view text) {
  sockaddr_un addr{};
  // A name that fills sun_path is refused too, which leaves room for the terminating NUL.
  if (socket.empty() || socket.size() >= sizeof addr.sun_path) return false;
  if (socket[0] != '/' && socket[0] != '@') return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  if (socket[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the length counts, no terminating NUL
  } else {
    // Counts the NUL left by the zeroed addr: "/run/n" gives the offset of sun_path plus 6 plus 1.
    len += 1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ssize_t n = -1;
  do {
    n = ::sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

bool NotifyReady(std::string_view status) {
  // The exchange comes before the send, so of two racing callers one sends, and a failed send is
  // not retried.
  if (Socket().empty() || g_ready_sent.exchange(true)) return false;
  std::string text = "READY=1\nSTATUS=";
  text.append(status);
  text += '\n';
  return SendNotice(Socket(), text);
}

bool NotifyStopping() {
  if (Socket().empty() || g_stopping_sent.exchange(true)) return false;
  return SendNotice(Socket(), "STOPPING=1\nSTATUS=Shutting down\n");
}

}  // namespace vexa::service
