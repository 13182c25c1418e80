// The feeder's TCP listener: bound on all interfaces when the feeder is
// created, and served later by handing each accepted connection to the gRPC
// server. Owning the socket ourselves keeps the port held from creation on and
// lets shutdown close it at a known moment.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vexa::feeder {

class Listener {
 public:
  // Binds and listens on every interface (IPv6 with IPv4 mapped when the host
  // has IPv6, else IPv4) at `port`, a decimal number or a service name; "0"
  // lets the system choose. The error text names the address and the failing step.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& port);
  // The same on one address (numeric or a name) instead of every interface;
  // an empty address means every interface.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& port, const std::string& address);
  // Listens on a unix stream socket at `path` with mode 0600, in a directory
  // that only its owner may enter (see PrivateDirectory). A socket file
  // left there by an agent that is gone is replaced; one that still answers
  // is not, and neither is anything that is not a socket.
  static Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);

  // The port actually bound (0 for a unix socket).
  int port() const { return port_; }

  struct Accepted {
    int fd = -1;           // a connection, non-blocking and close-on-exec, owned by the caller
    bool stopped = false;  // Wake was called
    std::string error;     // accepting failed for good (fd is -1, stopped false)
  };
  // Waits for the next connection or for Wake. Failures that accept(2) says
  // to retry (a client that left before it was accepted, the network errors
  // a pending connection carries) are retried at once; descriptors or memory
  // running short, and errors nobody expects, with a growing pause. Only a
  // long unbroken run of unexpected errors ends accepting with `error`; the
  // caller then closes the listener rather than leave it bound unserved.
  Accepted Accept();

  // Replaces accept4(2) for tests that need its failures; null restores it.
  using AcceptFunction = int (*)(int, sockaddr*, socklen_t*, int);
  static void SetAcceptForTests(AcceptFunction accept);

  // Makes every present and future Accept return `stopped`; safe from any thread.
  void Wake();
  // Waits for Wake without accepting (the socket may be closed already).
  void WaitForWake();

  // Closes the listening socket; no Accept may be running. 0 or -1 with errno.
  int Close() { return socket_.close(); }

 private:
  Listener(UniqueFd socket, UniqueFd wake, int port)
      : socket_(std::move(socket)), wake_(std::move(wake)), port_(port) {}

  UniqueFd socket_;
  UniqueFd wake_;  // an eventfd, readable once Wake was called
  int port_;
};

}  // namespace vexa::feeder
