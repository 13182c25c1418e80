// The feeder: the agent's one reporting outlet and the owner of its gRPC
// endpoint. It binds the listener, builds the gRPC server with the log
// service, opens the security log files, publishes every report to
// message-stream clients and writes security log lines.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "log/reporter.h"
#include "types/node.h"
#include "types/seclog.h"

namespace grpc {
class Service;
}

namespace vexa {

class Feeder final : public Reporter {
 public:
  // Binds the listener (five attempts, two seconds apart), writes the port
  // file when the port setting is "0", opens the security log files when
  // logPath selects them, and prepares the gRPC server with the log service.
  // Null on failure; the reason is already in the run log.
  static std::unique_ptr<Feeder> NewFeeder(const Node& node, std::shared_mutex& node_lock);

  ~Feeder() override;

  // Adds a service (the policy service, reflection) before serving starts.
  void RegisterService(grpc::Service* service);
  // Adds the standard server-reflection service before serving starts.
  void RegisterReflection();

  // Serves until DestroyFeeder; blocks the calling thread.
  void ServeLogFeeds();
  // Stops the streams, closes the listener and the log files and waits for
  // ServeLogFeeds to return. Always succeeds; safe to call more than once.
  void DestroyFeeder();

  // Publishes to message-stream clients, then writes to the run log.
  void Report(runlog::Level level, std::string_view text) override;
  void PushMessage(std::string_view level, std::string_view text);

  // Writes one security log line by the logPath setting; safe from any thread.
  void PushSecLog(const SecLog& log, std::string_view module);

  void UpdateEnforcer(std::string name);

  // ":" and the port actually bound.
  std::string Port() const;

 private:
  Feeder();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa
