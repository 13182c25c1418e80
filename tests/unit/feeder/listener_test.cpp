#include "feeder/listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vexa::feeder {
namespace {

// The listener binds every interface: the tests run in a network namespace
// of their own, with only the loopback interface up.
class ListenerAccept : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(sock, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(sock, SIOCSIFFLAGS, &ifr), 0);
    ::close(sock);
  }
  void TearDown() override { Listener::SetAcceptForTests(nullptr); }

  static UniqueFd ConnectTo(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }
};

int g_failures_left = 0;
int g_errno = 0;

int FailingAccept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (g_failures_left > 0) {
    --g_failures_left;
    errno = g_errno;
    return -1;
  }
  return ::accept4(fd, addr, len, flags);
}

TEST_F(ListenerAccept, ErrorsOfOnePendingConnectionOrOfTheMomentDoNotEndAccepting) {
  auto listener = Listener::Listen("0");
  ASSERT_TRUE(listener) << listener.error().message;
  Listener::SetAcceptForTests(&FailingAccept);
  // The network errors accept(2) passes on from a connection, resources
  // running short, and an error nobody expects that goes away again.
  for (int err : {ENETUNREACH, EHOSTUNREACH, ENETDOWN, ENONET, EOPNOTSUPP, ETIMEDOUT, ENOBUFS, EINVAL}) {
    UniqueFd client = ConnectTo((*listener)->port());
    g_errno = err;
    g_failures_left = 3;
    auto accepted = (*listener)->Accept();
    EXPECT_GE(accepted.fd, 0) << std::strerror(err) << ": " << accepted.error;
    EXPECT_EQ(accepted.error, "");
    if (accepted.fd >= 0) ::close(accepted.fd);
  }
}

}  // namespace
}  // namespace vexa::feeder
