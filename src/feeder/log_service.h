// The log service: a health check that echoes a number and three server
// streams (messages, alerts, logs) through which clients watch what the agent
// publishes.
//
// Each stream client is an entry in its stream's table. Delivery is best
// effort and never slows a publisher: a value is handed to a client only when
// the client is waiting at that instant (no write in flight); a client busy
// sending misses what is published meanwhile. Clients use no thread of their
// own: a write is started by the publisher and completed by gRPC.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "morvane.grpc.pb.h"

namespace vexa::feeder {

template <class T>
class StreamClient;

// Clients of one stream by id, behind one lock. Inserts, deletes and
// publishing walks all hold the lock; a walk only hands values over and never waits.
template <class T>
class ClientTable {
 public:
  // False when the id is already in the table.
  bool Add(StreamClient<T>* client);
  void Remove(const std::string& id);
  // Offers `value` to every waiting client.
  void Publish(const T& value);
  // Claims the end of every waiting client and ends it with success.
  void EndWaiting();
  bool Empty() const { return size_.load(std::memory_order_relaxed) == 0; }
  std::size_t Size() const { return size_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, StreamClient<T>*> clients_;
  std::atomic<std::size_t> size_{0};
};

class LogService final : public ::feeder::LogService::CallbackService {
 public:
  using IdMaker = std::function<Result<std::string>()>;
  // `new_client_id` makes the id of each stream call; empty means NewClientId.
  explicit LogService(IdMaker new_client_id);

  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* context, const ::feeder::NonceMessage* request,
                                        ::feeder::ReplyMessage* reply) override;
  grpc::ServerWriteReactor<::feeder::Message>* WatchMessages(grpc::CallbackServerContext* context,
                                                             const ::feeder::RequestMessage* request) override;
  grpc::ServerWriteReactor<::feeder::Alert>* WatchAlerts(grpc::CallbackServerContext* context,
                                                         const ::feeder::RequestMessage* request) override;
  grpc::ServerWriteReactor<::feeder::Log>* WatchLogs(grpc::CallbackServerContext* context,
                                                     const ::feeder::RequestMessage* request) override;

  void PublishMessage(const ::feeder::Message& message) { messages_.Publish(message); }
  void PublishAlert(const ::feeder::Alert& alert) { alerts_.Publish(alert); }
  void PublishLog(const ::feeder::Log& log) { logs_.Publish(log); }
  bool HasMessageClients() const { return !messages_.Empty(); }

  // Clears the running flag: each stream ends at its next wake-up.
  void StopStreams() { running_.store(false); }
  bool Running() const { return running_.load(); }
  // Ends, with success, every stream that is waiting now (after StopStreams).
  void EndWaitingStreams();

 private:
  template <class T>
  grpc::ServerWriteReactor<T>* Watch(ClientTable<T>& table, const ::feeder::RequestMessage* request);

  IdMaker new_client_id_;
  std::atomic<bool> running_{true};
  ClientTable<::feeder::Message> messages_;
  ClientTable<::feeder::Alert> alerts_;
  ClientTable<::feeder::Log> logs_;
};

}  // namespace vexa::feeder
