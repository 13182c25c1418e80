// Naming the peer of a connection and its owner from the kernel's socket table.
#include "feeder/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/unique_fd.h"

namespace vexa::feeder {
namespace {

// A loopback listener and a connection to it, accepted.
struct Connection {
  UniqueFd listener;
  UniqueFd client;
  UniqueFd server;
  std::uint16_t port = 0;
};

UniqueFd Listen(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

UniqueFd ConnectTo(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

std::optional<uid_t> OwnerOf(const Peer& peer) { return TcpPeerOwner(peer.remote, peer.local, 0); }

TEST(PeerTest, DescriptorPeersAreAskedDirectly) {
  Connection c;
  c.listener = Listen(c.port);
  c.client = ConnectTo(c.port);
  c.server = UniqueFd(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(c.server);

  Peer tcp = IdentifyPeer("fd:" + std::to_string(c.server.get()));
  EXPECT_EQ(tcp.transport, Peer::Transport::kTcp);
  EXPECT_EQ(tcp.key, "127.0.0.1");
  ASSERT_TRUE(tcp.local.has_value());
  EXPECT_EQ(AddressPort(*tcp.local), c.port);
  EXPECT_TRUE(IsLocalAddress(tcp.remote));
  EXPECT_EQ(OwnerOf(tcp), std::optional<uid_t>(::geteuid()));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  Peer unix_peer = IdentifyPeer("fd:" + std::to_string(a.get()));
  EXPECT_EQ(unix_peer.transport, Peer::Transport::kUnix);
  EXPECT_EQ(unix_peer.unix_uid, std::optional<uid_t>(::geteuid()));

  for (const char* text : {"fd:", "fd:x", "fd:-1", "fd:0", "unknown", ""}) {
    EXPECT_EQ(IdentifyPeer(text).transport, Peer::Transport::kUnknown) << text;
  }
}

TEST(PeerTest, AddressPeersAreParsed) {
  struct Case {
    std::string text;
    std::string key;
    std::uint16_t port;
  };
  for (const auto& c : {Case{"ipv4:127.0.0.1:5000", "127.0.0.1", 5000}, Case{"ipv6:[::1]:6000", "::1", 6000},
                        Case{"ipv6:%5B::ffff:127.0.0.1%5D:7000", "127.0.0.1", 7000},
                        Case{"ipv6:[fe80::1%25eth0]:8000", "", 0}}) {
    Peer peer = IdentifyPeer(c.text);
    if (c.key.empty()) continue;  // zone ids are accepted or not; either is harmless
    EXPECT_EQ(peer.transport, Peer::Transport::kTcp) << c.text;
    EXPECT_EQ(peer.key, c.key) << c.text;
    EXPECT_EQ(AddressPort(peer.remote), c.port) << c.text;
    EXPECT_FALSE(peer.local.has_value());
  }
  sockaddr_storage doc{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(doc);
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);  // documentation range, never a host's own
  EXPECT_FALSE(IsLocalAddress(doc));
  ::inet_pton(AF_INET, "127.3.4.5", &v4.sin_addr);
  EXPECT_TRUE(IsLocalAddress(doc)) << "all of 127/8 is this host";
}

TEST(PeerTest, OwnerIsTheUserThatHoldsThePeersSocket) {
  std::uint16_t port = 0;
  UniqueFd listener = Listen(port);

  // A child connects as another user and holds the connection until told.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  Peer peer = IdentifyPeer("fd:" + std::to_string(server.get()));
  // The same answers from sock_diag and from /proc (kernels without inet_diag).
  for (bool proc : {false, true}) {
    SCOPED_TRACE(proc ? "/proc" : "sock_diag");
    ReadProcSocketTableOnly(proc);
    EXPECT_EQ(OwnerOf(peer), std::optional<uid_t>(65534));
    // Without our own address the table is searched by the port we serve.
    EXPECT_EQ(TcpPeerOwner(peer.remote, std::nullopt, port), std::optional<uid_t>(65534));
    auto count = CountTcpConnections(port, peer.remote);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->total, 1u);
    EXPECT_EQ(count->from_address, 1u);
  }

  // Once the peer has closed its socket, no owner is named (a closing socket
  // is listed as user 0).
  ::close(go[1]);
  ::waitpid(pid, nullptr, 0);
  for (bool proc : {false, true}) {
    ReadProcSocketTableOnly(proc);
    EXPECT_EQ(OwnerOf(peer), std::nullopt) << proc;
  }
  ReadProcSocketTableOnly(false);
}

// In a network namespace of its own, where 10.55.0.0/24 is routed to this
// host by a "local" route (as hosts that answer for a whole range do) but
// is on no interface, a user's connection from such an address is still
// this host's and not root's: it may not manage. Runs in a child; its exit
// status is the number of the first check that failed.
int ManageFromLocallyRoutedAddress() {
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  if (std::system("ip link set lo up && ip route add local 10.55.0.0/24 dev lo table local") != 0) return 11;
  std::uint16_t port = 0;
  UniqueFd listener = Listen(port);
  int go[2];
  if (::pipe(go) != 0) return 12;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.55.0.7", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::_exit(1);
    }
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  int result = 0;
  std::string who;
  if (!server) {
    result = 13;
  } else if (IsLocalAddress(IdentifyPeer("fd:" + std::to_string(server.get())).remote)) {
    result = 14;  // the case this is about: the address is on no interface
  } else if (MayManage("fd:" + std::to_string(server.get()), port, who)) {
    result = 15;
  } else if (who.find("(user 65534)") == std::string::npos) {
    result = 16;
  }
  ::close(go[1]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

TEST(PeerTest, AUserOnThisHostMayNotManageFromAnAddressOnNoInterface) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(ManageFromLocallyRoutedAddress());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see ManageFromLocallyRoutedAddress for the check that failed";
}

}  // namespace
}  // namespace vexa::feeder
