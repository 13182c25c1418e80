// Who is at the other end of a gRPC call. Connections accepted on the
// agent's own listeners reach gRPC as descriptors, and gRPC names their peer
// "fd:N"; the descriptor stays open for as long as a call on it runs, so the
// socket can be asked directly. Connections of gRPC's own ports (the TLS
// port) are named by address, "ipv4:a.b.c.d:port" or "ipv6:[...]:port".
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vexa::feeder {

struct Peer {
  enum class Transport { kUnknown, kUnix, kTcp };
  Transport transport = Transport::kUnknown;

  // Unix sockets: the connecting process's user, from the kernel.
  std::optional<uid_t> unix_uid;

  // TCP: the peer's address and port, and ours when known (connections of
  // our own listeners). IPv4 addresses mapped into IPv6 are given as IPv4.
  sockaddr_storage remote{};
  std::optional<sockaddr_storage> local;

  // The peer's address without its port ("127.0.0.1", "::1"), or "unix";
  // empty when unknown. Streams are counted per such key.
  std::string key;
};

// Identifies the peer of a call from gRPC's peer text.
Peer IdentifyPeer(std::string_view grpc_peer);

// True when the address is one of this host's: loopback, or an address of one
// of its interfaces.
bool IsLocalAddress(const sockaddr_storage& address);

// The user that owns the TCP socket at the peer's end of the connection, from
// the kernel's socket table (the socket whose own address is the peer's and
// that is connected to `local`, or to any local address on `local_port` when
// the exact address is unknown). Absent when no such socket is found, which
// happens when the peer is not on this host or has gone.
std::optional<uid_t> TcpPeerOwner(const sockaddr_storage& remote, const std::optional<sockaddr_storage>& local,
                                  std::uint16_t local_port);

// Established TCP connections whose own port is `port`, in all and from
// `remote`'s address, counted in the kernel's socket table. Absent when the
// table cannot be read.
struct ConnectionCount {
  std::size_t total = 0;
  std::size_t from_address = 0;
};
std::optional<ConnectionCount> CountTcpConnections(std::uint16_t port, const sockaddr_storage& remote);

// The socket table is read through sock_diag where the kernel offers it
// (inet_diag), else from /proc/net/tcp and /proc/net/tcp6. This makes every
// lookup use /proc (for tests of that path).
void ReadProcSocketTableOnly(bool on);

// Whether the peer of a call may change what the agent enforces (policies)
// or run root scripts (baseline jobs): over the unix socket only the agent's
// own user; over TCP from this host (a peer socket in the kernel's table,
// or an address of this host) only a socket that root holds; remote peers
// always (the bind address and TLS are for them).
// `tcp_port` is the port the agent serves, for peers named by address. The
// error is one sentence for the client; `who` receives, for the run log,
// whom the decision was about.
Result<void> MayManage(std::string_view grpc_peer, std::uint16_t tcp_port, std::string& who);

// The address as text, without the port.
std::string AddressText(const sockaddr_storage& address);
std::uint16_t AddressPort(const sockaddr_storage& address);

}  // namespace vexa::feeder
