/*
 * Works out who is at the other end of a gRPC call and whether that peer may change what the agent
 * enforces. The peer text becomes a Peer, either by asking the socket behind a descriptor or by
 * parsing a written address. For TCP, the kernel's table of established sockets, read through
 * sock_diag or else from /proc, then gives the user holding the peer's end. The same table serves
 * the connection counts. Addresses from either source pass through Unmapped before they are
 * compared, because an IPv4 client of an IPv6 socket would otherwise not equal its plain IPv4
 * form.
 */
#include "feeder/peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "common/io.h"
#include "common/unique_fd.h"

namespace vexa::feeder {
namespace {

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) becomes the IPv4 address.
sockaddr_storage Unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
  sockaddr_storage out{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
  return out;
}

// Compares addresses without their ports, which callers check separately. Different families are
// unequal, so both sides must be unmapped first; families other than IPv4 and IPv6 compare unequal
// even to themselves.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Takes the address words and the port in network byte order, as sock_diag delivers them. For IPv4
// just the first word is used. The result is unmapped here, so table entries can be compared
// directly with a peer's address.
sockaddr_storage FromWords(int family, const __be32 words[4], __be16 port) {
  sockaddr_storage out{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = port;
    v4.sin_addr.s_addr = words[0];
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = port;
    std::memcpy(&v6.sin6_addr, words, 16);
  }
  return Unmapped(out);
}

// One entry of the kernel's TCP socket table.
struct TcpEntry {
  sockaddr_storage src{};  // the socket's own address and port (IPv4 unmapped)
  sockaddr_storage dst{};  // the address it is connected to
  // In the kernel's numbering, where TCP_ESTABLISHED is 1; both table readers fill it that way.
  int state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;  // 0 once no process holds the socket
};

// The established TCP sockets of one family through sock_diag. False when
// the kernel cannot answer (inet_diag not built or not loaded).
bool NetlinkTcpSockets(int family, std::vector<TcpEntry>& out) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump asks for every socket that matches, not for one. The answer comes as a series of
  // messages that ends with NLMSG_DONE.
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.body.sdiag_family = static_cast<__u8>(family);
  message.body.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask indexed by state: TCP_ESTABLISHED is 1, so the mask is 2 and the
  // kernel leaves out listening and closing sockets.
  message.body.idiag_states = 1U << TCP_ESTABLISHED;
  // The port id stays 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  // Aligned because message headers are read in place. One receive can bring several messages, and
  // a long table takes several receives.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Failing before NLMSG_DONE means the list may be incomplete. Entries already appended stay in
    // `out`, so the caller has to discard them.
    if (n <= 0) return false;
    auto remaining = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      // ENOENT here means that no handler serves the family.
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      // The length check comes before the body is read as inet_diag_msg; a shorter message does
      // not hold all its fields.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto& msg = *static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      out.push_back({FromWords(msg.idiag_family, msg.id.idiag_src, msg.id.idiag_sport),
                     FromWords(msg.idiag_family, msg.id.idiag_dst, msg.id.idiag_dport), msg.idiag_state,
                     static_cast<uid_t>(msg.idiag_uid), msg.idiag_inode});
    }
  }
}

// "0100007F:7FFF" (IPv4) or 32 hex digits and a port (IPv6), as /proc/net/tcp
// writes them: the address words as they lie in memory, the port as a number.
bool ParseProcAddress(int family, std::string_view text, sockaddr_storage& out) {
  const auto colon = text.find(':');
  const std::size_t digits = family == AF_INET ? 8 : 32;
  // The colon must stand right after the address digits. This also guarantees that the loop below,
  // which reads eight digits at a time, stays inside the text.
  if (colon != digits) return false;
  __be32 words[4] = {};
  for (std::size_t w = 0; w < digits / 8; ++w) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + w * 8, text.data() + w * 8 + 8, value, 16);
    if (ec != std::errc() || end != text.data() + w * 8 + 8) return false;
    words[w] = value;  // already in memory order
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // Unlike the address words, the port was written as a number ("7FFF" is 32767), so it has to be
  // put into network order here.
  out = FromWords(family, words, htons(port));
  return true;
}

// The same from /proc/net/tcp or /proc/net/tcp6, which every kernel has.
bool ProcTcpSockets(int family, std::vector<TcpEntry>& out) {
  auto text = ReadWholeFile(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!text) return false;
  std::size_t start = text->find('\n');  // the header line
  // `start` is the newline before the next line. The second test ends the loop at the file's final
  // newline instead of reading an empty line after it.
  while (start != std::string::npos && start + 1 < text->size()) {
    const std::size_t end = text->find('\n', start + 1);
    std::string_view line(text->data() + start + 1, (end == std::string::npos ? text->size() : end) - start - 1);
    // Advanced before any `continue` below; otherwise a line that does not parse would be read
    // again forever.
    start = end;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::vector<std::string_view> fields;
    // Columns are padded with runs of spaces, so empty pieces are skipped. Ten fields are enough,
    // since the inode is the last one needed, at index 9.
    for (std::size_t at = 0; at < line.size() && fields.size() < 10;) {
      const std::size_t from = line.find_first_not_of(' ', at);
      if (from == std::string_view::npos) break;
      const std::size_t to = std::min(line.find(' ', from), line.size());
      fields.push_back(line.substr(from, to - from));
      at = to;
    }
    if (fields.size() < 10) continue;
    TcpEntry entry;
    unsigned state = 0;
    unsigned long uid = 0;
    // The state is hexadecimal, the user and the inode are decimal. A line that does not parse is
    // skipped without failing the whole table.
    if (!ParseProcAddress(family, fields[1], entry.src) || !ParseProcAddress(family, fields[2], entry.dst) ||
        std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), state, 16).ec != std::errc() ||
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid).ec != std::errc() ||
        std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), entry.inode).ec != std::errc()) {
      continue;
    }
    entry.state = static_cast<int>(state);
    entry.uid = static_cast<uid_t>(uid);
    // This file lists sockets in other states too; the filter gives the same selection as the
    // state mask of the sock_diag request.
    if (entry.state == TCP_ESTABLISHED) out.push_back(entry);
  }
  return true;
}

// The established TCP sockets of both families: from sock_diag, else from
// /proc. False when neither can be read.
std::atomic<bool> g_proc_only{false};

bool EstablishedTcpSockets(std::vector<TcpEntry>& out) {
  // Both tables are needed even for an IPv4 peer: a connection accepted on a dual-stack socket is
  // listed under IPv6 with a mapped address.
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<TcpEntry> entries;
    if (g_proc_only.load() || !NetlinkTcpSockets(family, entries)) {
      // A sock_diag answer that broke off midway may have left entries, which would appear twice
      // once /proc is read.
      entries.clear();
      if (!ProcTcpSockets(family, entries)) return false;
    }
    out.insert(out.end(), entries.begin(), entries.end());
  }
  return true;
}

// Only a live socket that a process still holds names an owner: a closed or
// closing socket (a time-wait entry reports user 0) never does.
std::optional<uid_t> LiveOwner(const TcpEntry& entry) {
  if (entry.state != TCP_ESTABLISHED || entry.inode == 0) return std::nullopt;
  return entry.uid;
}

// The whole text must be a decimal number up to 65535: an empty text, "5x" and "70000" all fail.
bool ParsePort(std::string_view text, std::uint16_t& port) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size();
}

// "ipv4:1.2.3.4:5", "ipv6:[::1]:5" (brackets possibly written %5B and %5D).
std::optional<sockaddr_storage> ParseAddressPeer(std::string_view peer) {
  sockaddr_storage out{};
  if (peer.starts_with("ipv4:")) {
    peer.remove_prefix(5);
    auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    std::uint16_t port = 0;
    // inet_pton needs a terminated string, which a view into the peer text is not.
    const std::string host(peer.substr(0, colon));
    if (!ParsePort(peer.substr(colon + 1), port) || ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) {
      return std::nullopt;
    }
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return out;
  }
  if (peer.starts_with("ipv6:")) {
    std::string text(peer.substr(5));
    for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}}) {
      // Each replacement removes a '%', so the search ends.
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, 3, to);
    }
    // For "[::1]:5" the closing bracket is at 4, the host is the three characters from 1 ("::1")
    // and the port starts at 6. Searching for "]:" keeps the colons of the address from being
    // taken for the port's.
    auto close = text.rfind("]:");
    if (text.empty() || text[0] != '[' || close == std::string::npos) return std::nullopt;
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    std::uint16_t port = 0;
    std::string host = text.substr(1, close - 1);
    // inet_pton refuses a zone, so "fe80::1%eth0" is cut to "fe80::1". Without a zone the find
    // gives npos and the host stays whole.
    host = host.substr(0, host.find('%'));  // zone
    if (!ParsePort(std::string_view(text).substr(close + 2), port) ||
        ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) {
      return std::nullopt;
    }
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return Unmapped(out);
  }
  return std::nullopt;
}

}  // namespace

// Gives an empty text for families other than IPv4 and IPv6. IdentifyPeer uses the text as the
// peer's key and passes unmapped addresses, so one client has the same key over IPv4 and
// dual-stack sockets.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

// Returns host byte order, and 0 for families other than IPv4 and IPv6.
std::uint16_t AddressPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Tries the descriptor form first, then a written address, then "unix:". The transport is set only
// once the facts it needs are at hand, so any earlier failure returns kUnknown, which MayManage
// refuses.
Peer IdentifyPeer(std::string_view grpc_peer) {
  Peer peer;
  if (grpc_peer.starts_with("fd:")) {
    int fd = -1;
    const std::string_view digits = grpc_peer.substr(3);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    struct stat st {};
    // The number must fill the rest of the text and name an open socket; a descriptor of another
    // kind leaves the peer unknown.
    if (ec != std::errc() || end != digits.data() + digits.size() || fd < 0 || ::fstat(fd, &st) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      return peer;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return peer;
    if (local.ss_family == AF_UNIX) {
      ucred cred{};
      socklen_t cred_len = sizeof cred;
      peer.transport = Peer::Transport::kUnix;
      peer.key = "unix";
      // The kernel recorded these credentials when the connection was made. If they cannot be
      // read, `unix_uid` stays empty and MayManage refuses the peer.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0) peer.unix_uid = cred.uid;
      return peer;
    }
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return peer;
    sockaddr_storage remote{};
    len = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) return peer;
    peer.transport = Peer::Transport::kTcp;
    peer.remote = Unmapped(remote);
    peer.local = Unmapped(local);
    peer.key = AddressText(peer.remote);
    return peer;
  }
  // A written address tells nothing about our own end, so `local` stays empty and TcpPeerOwner has
  // to match by port instead.
  if (auto address = ParseAddressPeer(grpc_peer)) {
    peer.transport = Peer::Transport::kTcp;
    peer.remote = *address;
    peer.key = AddressText(peer.remote);
  } else if (grpc_peer.starts_with("unix:")) {
    // Without a descriptor there is no socket to ask for the user, so MayManage refuses such a
    // peer.
    peer.transport = Peer::Transport::kUnix;
    peer.key = "unix";
  }
  return peer;
}

bool IsLocalAddress(const sockaddr_storage& raw) {
  const sockaddr_storage address = Unmapped(raw);
  if (address.ss_family == AF_INET) {
    const auto host = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
    if ((host >> 24) == 127) return true;
  } else if (address.ss_family == AF_INET6) {
    if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)) return true;
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  // Unknown interfaces: treat the peer as local, so that the stricter rule holds.
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  for (const ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    // An interface may be listed without an address.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6) continue;
    sockaddr_storage own{};
    // Copies just the size of the actual address type, as the list entry may be smaller than
    // sockaddr_storage.
    std::memcpy(&own, ifa->ifa_addr,
                ifa->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    found = SameAddress(Unmapped(own), address);
  }
  ::freeifaddrs(list);
  return found;
}

// Matches table entries by their own end first, then by the end they are connected to. With both
// ends on this host, a connection from port 40000 to port 7000 has two entries; the peer's is the
// one whose own port is 40000, and the agent's end fails the first test.
std::optional<uid_t> TcpPeerOwner(const sockaddr_storage& raw_remote, const std::optional<sockaddr_storage>& raw_local,
                                  std::uint16_t local_port) {
  const sockaddr_storage remote = Unmapped(raw_remote);
  std::vector<TcpEntry> sockets;
  if (!EstablishedTcpSockets(sockets)) return std::nullopt;
  // The peer's socket is bound to the peer's address and connected to ours.
  // Without our exact address, sockets may share their own address and port
  // when connected to different addresses: every one that could be the peer
  // must name the same owner, or none is named.
  std::optional<uid_t> owner;
  bool ambiguous = false;
  for (const auto& s : sockets) {
    if (!SameAddress(s.src, remote) || AddressPort(s.src) != AddressPort(remote)) continue;
    if (raw_local) {
      const sockaddr_storage local = Unmapped(*raw_local);
      if (!SameAddress(s.dst, local) || AddressPort(s.dst) != AddressPort(local)) continue;
    } else if (AddressPort(s.dst) != local_port || !IsLocalAddress(s.dst)) {
      continue;
    }
    const auto found = LiveOwner(s);
    // Several matches with one owner are fine, but users 0 and 1000 together give no owner. A
    // match without a live owner also makes the result ambiguous, whatever the other entries say.
    if (!found || (owner && *owner != *found)) ambiguous = true;
    if (!owner) owner = found;
  }
  if (ambiguous) return std::nullopt;
  return owner;
}

// Counts the entries whose own port is `port`, which are the serving ends. A client on this host
// has an entry of its own, but under its own port, so the connection is normally counted once.
// `from_address` is a part of `total` and ignores the remote port.
std::optional<ConnectionCount> CountTcpConnections(std::uint16_t port, const sockaddr_storage& raw_remote) {
  const sockaddr_storage remote = Unmapped(raw_remote);
  std::vector<TcpEntry> sockets;
  if (!EstablishedTcpSockets(sockets)) return std::nullopt;
  ConnectionCount count;
  for (const auto& s : sockets) {
    if (AddressPort(s.src) != port) continue;
    ++count.total;
    if (SameAddress(s.dst, remote)) ++count.from_address;
  }
  return count;
}

// Applies to the whole process, for lookups that start after it is set, until it is switched back.
void ReadProcSocketTableOnly(bool on) { g_proc_only.store(on); }

// Decides by transport, and fills `who` on every path before returning, for refusals as well as
// for permissions.
Result<void> MayManage(std::string_view grpc_peer, std::uint16_t tcp_port, std::string& who) {
  constexpr const char* kRootOnly = "Only root may change policies or run baseline jobs from this host.";
  const Peer peer = IdentifyPeer(grpc_peer);
  switch (peer.transport) {
    case Peer::Transport::kUnix:
      who = peer.unix_uid ? fmt::format("the local socket (user {})", *peer.unix_uid) : "the local socket";
      // Compares with the agent's effective user; a peer whose user is unknown fails the first
      // test and is refused.
      if (peer.unix_uid && *peer.unix_uid == ::geteuid()) return {};
      return Fail(kRootOnly);
    case Peer::Transport::kTcp: {
      who = fmt::format("{} port {}", peer.key, AddressPort(peer.remote));
      // A peer whose socket is in this host's table is local whatever its
      // address: an address that a "local" route sends to this host is on
      // no interface, and would otherwise pass for a remote one.
      const auto owner = TcpPeerOwner(peer.remote, peer.local, tcp_port);
      // An owner found in the table settles the matter before the address is looked at: user 0 may
      // manage, any other user may not.
      if (owner) {
        if (*owner == 0) return {};
        who += fmt::format(" (user {})", *owner);
        return Fail(kRootOnly);
      }
      // Reached only when no owner was found. An address that is not this host's then counts as a
      // remote peer, while a local one is refused because nothing shows that root holds its
      // socket.
      if (!IsLocalAddress(peer.remote)) return {};
      who += " (owner not found)";
      return Fail(kRootOnly);
    }
    case Peer::Transport::kUnknown:
      break;
  }
  who = grpc_peer.empty() ? "an unknown peer" : std::string(grpc_peer);
  return Fail("The agent cannot tell who sent this call, so it does not change anything for it.");
}

}  // namespace vexa::feeder
