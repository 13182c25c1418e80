// The feeder: the agent's one reporting outlet and the owner of its gRPC
// endpoint. It binds the listener, builds the gRPC server with the log
// service, opens the security log files, publishes every report to
// message-stream clients and writes security log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "common/result.h"
#include "log/reporter.h"
#include "log/rotating_writer.h"
#include "types/node.h"
#include "types/seclog.h"

namespace grpc {
class Service;
}

namespace vexa {

struct FeederOptions {
  // The gRPC port setting, decimal text; "0" lets the system choose a port,
  // which is then written to `port_file`.
  std::string grpc_port = "32767";
  // The logPath setting: "stdout", "none", or anything else for the two
  // security log files (the value itself is not a path).
  std::string log_path = "none";
  // The host setting: the host name in every published message.
  std::string host;

  std::string port_file = paths::kPortFile;
  std::string access_control_log = paths::kAccessControlLog;
  std::string ransom_log = paths::kRansomLog;
  // Size rotation of the two security log files.
  RotatingFileWriter::Options seclog_rotation{};

  // Listening: attempts and the pause between them.
  int listen_attempts = 5;
  std::chrono::milliseconds listen_pause{2000};
  // Shutdown: the pause between stopping the streams and closing the
  // listener, and how long calls still open may take before they are cancelled.
  std::chrono::milliseconds destroy_pause{1000};
  std::chrono::milliseconds shutdown_grace{2000};

  // Makes the id of each stream client; empty means a random version-4 UUID.
  std::function<Result<std::string>()> new_client_id;

  // The TCP address to listen on (numeric or a name); empty means every interface.
  std::string bind_address;
  // A unix socket served beside the TCP port, with the same services; only
  // the agent's own user may connect. Empty for none.
  std::string unix_socket;
  // Mutual TLS on the TCP port: the server's certificate chain and key and
  // the CA that client certificates must come from (PEM files). All three or
  // none; the unix socket stays plain.
  struct Tls {
    std::string cert;
    std::string key;
    std::string client_ca;
    bool enabled() const { return !cert.empty() || !key.empty() || !client_ca.empty(); }
  } tls;

  // Bounds that clients cannot exceed.
  struct Limits {
    int max_message_bytes = 4 * 1024 * 1024;
    int streams_per_connection = 32;
    // Open TCP connections to the port, in all and from one address.
    std::size_t connections = 256;
    std::size_t connections_per_address = 64;
    // A connection without calls for this long is closed.
    std::chrono::milliseconds idle{std::chrono::minutes(5)};
    // Stream calls and their queues (see the log service).
    std::size_t alert_queue = 8192;
    std::size_t queued_alerts = 65536;
    std::size_t recent_alerts = 256;
    std::size_t max_filter_bytes = 256;
    std::size_t streams_per_address = 16;
    std::size_t tcp_streams = 128;
    std::size_t unix_streams = 64;
  } limits;

  // What the health check reports besides the enforcer: the agent's version
  // and the protection modules switched on.
  std::string version;
  std::string modules;
};

class Feeder final : public Reporter, public SecLogSink {
 public:
  // Opens the security log files when logPath selects them, binds the
  // listener on all interfaces (five attempts, two seconds apart), writes the
  // port file when the port setting is "0", and prepares the gRPC server with
  // the log service. The node must outlive the feeder; the node lock is
  // accepted and not used (the node's address does not change after start-up).
  // Null on failure; the reason is already in the run log.
  static std::unique_ptr<Feeder> NewFeeder(const Node& node, std::shared_mutex& node_lock, FeederOptions options);

  // Stops serving and waits for it, as DestroyFeeder does (without its pause).
  ~Feeder() override;
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // Adds a service (the policy service) to the server. The service must
  // outlive the feeder. Only before ServeLogFeeds starts; false afterwards.
  bool RegisterService(grpc::Service* service);
  // Adds the standard server-reflection service (v1alpha), which lists every
  // service on the server. Only before ServeLogFeeds starts; false afterwards.
  bool RegisterReflection();

  // Serves gRPC on the listener until DestroyFeeder closes it; blocks the
  // calling thread. Returns at once when called again or after DestroyFeeder.
  void ServeLogFeeds();
  // Waits up to `limit` until ServeLogFeeds, run on another thread, has its
  // server up, and answers whether it is. Readiness is to be announced only
  // after this: with TLS the port passes from the feeder's listener to the
  // server while ServeLogFeeds starts, and a client in between is refused.
  // False when the server could not start or did not within the limit.
  bool WaitUntilServing(std::chrono::milliseconds limit);
  // Stops the streams, waits the shutdown pause, closes the listener and the
  // security log files and waits for ServeLogFeeds to return; calls still
  // open after the grace period are cancelled, so a connected client cannot
  // hold shutdown up. Always succeeds; a second call does nothing.
  void DestroyFeeder();

  // Publishes the text to message-stream clients, then writes it to the run log.
  void Report(runlog::Level level, std::string_view text) override;
  // Offers one message ("INFO", "DEBUG", "WARN" or "ERROR") to every
  // message-stream client that is waiting; never waits for a client.
  void PushMessage(std::string_view level, std::string_view text);

  // Writes one security log line by the logPath setting and publishes the
  // event as an Alert to alert-stream clients; safe from any thread. A line
  // of up to 4096 bytes (with its newline) is never split by another.
  void PushSecLog(const SecLog& log, std::string_view module) override;

  // Alerts that stream clients lost because they read too slowly.
  std::uint64_t DroppedAlerts() const;

  void UpdateEnforcer(std::string name);
  std::string Enforcer() const;

  // ":" and the port; after a bind to port 0, the port actually bound.
  std::string Port() const;
  // The TCP port bound.
  std::uint16_t TcpPort() const;
  // True when NewFeeder wrote the port file (the port setting was "0").
  bool WrotePortFile() const;

 private:
  struct Impl;
  explicit Feeder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa
