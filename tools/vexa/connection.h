// How the client reaches the agent: the address (a unix socket or host:port,
// by default the local socket, else the port in the agent's port file, else
// 127.0.0.1:32767), TLS for the TCP port, deadlines, and what a failed call
// means for the exit status.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vexa::cli {

// Exit statuses of the client.
enum Exit : int {
  kDone = 0,         // done
  kRefused = 1,      // refused by the agent, or nothing to do it on
  kUsage = 2,        // a command line or a document that is wrong
  kUnreachable = 3,  // the agent did not answer
};

struct ConnectOptions {
  std::string address;  // empty: the default
  // Seconds a call may take; absent for the command's own default.
  std::optional<double> timeout;
  // TLS for a TCP address: the CA that signed the agent's certificate, and
  // this client's certificate and key.
  std::string ca;
  std::string cert;
  std::string key;
};

// Where the client connects, as gRPC names it ("unix:/run/vexa/vexa.sock",
// "127.0.0.1:32767"), and as the messages name it.
struct Target {
  std::string grpc;
  std::string shown;
  bool unix_socket = false;
};
Target ResolveTarget(const std::string& address);

class Connection {
 public:
  // A readable sentence on failure (a TLS file that can't be read).
  static std::optional<Connection> Open(const ConnectOptions& options, std::string& error);

  // A context with the deadline of `timeout`, else `fallback` (none when zero).
  std::unique_ptr<grpc::ClientContext> Context(std::chrono::seconds fallback) const;
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const Target& target() const { return target_; }

  // Prints the sentence for a failed call on standard error and answers the
  // exit status: the agent not reachable (3), or a refusal (1).
  int Failed(const grpc::Status& status, const std::string& what) const;

 private:
  Target target_;
  std::optional<double> timeout_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace vexa::cli
