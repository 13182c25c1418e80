// The log service: a health check that echoes a number and three server
// streams (messages, alerts, logs) through which clients watch what the agent
// publishes.
//
// Each stream client is an entry in its stream's table. Publishing never
// slows a publisher and never waits for a client. Messages and logs are
// handed to a client only when it is waiting at that instant (no write in
// flight); a client busy sending misses what is published meanwhile. Alerts
// (security events) go into a bounded queue per client instead: a client that
// reads too slowly loses the alerts that do not fit, and is told how many in
// its stream (an alert of type "Missed") and in the run log. Clients use no
// thread of their own: a write is started by the publisher or by the end of
// the previous write, and completed by gRPC.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "log/throttle.h"
#include "morvane.grpc.pb.h"

namespace vexa::feeder {

template <class T>
class StreamClient;

// Bounds that a client cannot exceed.
struct StreamLimits {
  // Alerts queued per client behind the one being written, and for all
  // clients together (queues take room only as alerts wait in them).
  std::size_t alert_queue = 8192;
  std::size_t queued_alerts = 65536;
  // Alerts kept for clients that ask for recent ones (the "vexa-recent"
  // request header; the answer's "vexa-recent" header says how many follow).
  std::size_t recent_alerts = 256;
  // Longest filter a stream call may carry.
  std::size_t max_filter_bytes = 256;
  // Stream calls open at once: from one TCP address, over TCP in all, and
  // over the local socket (which only root can reach).
  std::size_t streams_per_address = 16;
  std::size_t tcp_streams = 128;
  std::size_t unix_streams = 64;
};

// Clients of one stream by id, behind one lock. Inserts, deletes and
// publishing walks all hold the lock; a walk only hands values over and never waits.
template <class T>
class ClientTable {
 public:
  // Keeps the last `count` published values, for clients that ask for them.
  void KeepRecent(std::size_t count) { recent_.resize(count); }
  // False when the id is already in the table. The client first gets up to
  // `recent` of the values published before it came (oldest first), and
  // `on_recent` learns how many before any of them is sent.
  bool Add(StreamClient<T>* client, std::size_t recent = 0,
           const std::function<void(std::size_t)>& on_recent = {});
  void Remove(const StreamClient<T>& client);
  // The "Added" and "Deleted" lines of TCP clients go through `throttle`
  // (those of the local socket, root's, never do); none: all are written.
  void SetLineThrottle(runlog::Throttle* throttle) { line_throttle_ = throttle; }
  // Offers `value` to every client.
  void Publish(const T& value);
  // Ends with success every client that has no write in flight.
  void EndWaiting();
  bool Empty() const { return size_.load(std::memory_order_relaxed) == 0; }
  std::size_t Size() const { return size_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, StreamClient<T>*> clients_;
  std::atomic<std::size_t> size_{0};
  std::vector<T> recent_;  // a ring: the slots are reused
  std::size_t recent_next_ = 0;
  std::size_t recent_count_ = 0;
  runlog::Throttle* line_throttle_ = nullptr;

  void Line(const StreamClient<T>& client, const std::string& text);
};

// Alerts are written as raw bytes: each alert is encoded once, and every
// client's queue holds references to the same bytes.
using LogCallbackService = ::feeder::LogService::WithCallbackMethod_HealthCheck<
    ::feeder::LogService::WithCallbackMethod_WatchMessages<::feeder::LogService::WithRawCallbackMethod_WatchAlerts<
        ::feeder::LogService::WithCallbackMethod_WatchLogs<::feeder::LogService::Service>>>>;

class LogService final : public LogCallbackService {
 public:
  using IdMaker = std::function<Result<std::string>()>;
  // Texts the health check answers in its initial metadata, as
  // "vexa-<name>" keys: the agent's version, its enforcer, its modules.
  using StatusFields = std::function<std::vector<std::pair<std::string, std::string>>()>;

  // `new_client_id` makes the id of each stream call; empty means NewClientId.
  explicit LogService(IdMaker new_client_id, StreamLimits limits = {});

  // Both before serving starts.
  void SetStatusFields(StatusFields fields) { status_fields_ = std::move(fields); }
  // The host name in the alerts that tell a client what it missed.
  void SetHostName(std::string host);

  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* context, const ::feeder::NonceMessage* request,
                                        ::feeder::ReplyMessage* reply) override;
  grpc::ServerWriteReactor<::feeder::Message>* WatchMessages(grpc::CallbackServerContext* context,
                                                             const ::feeder::RequestMessage* request) override;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* WatchAlerts(grpc::CallbackServerContext* context,
                                                          const grpc::ByteBuffer* request) override;
  grpc::ServerWriteReactor<::feeder::Log>* WatchLogs(grpc::CallbackServerContext* context,
                                                     const ::feeder::RequestMessage* request) override;

  void PublishMessage(const ::feeder::Message& message) { messages_.Publish(message); }
  void PublishAlert(const ::feeder::Alert& alert);
  void PublishLog(const ::feeder::Log& log) { logs_.Publish(log); }
  bool HasMessageClients() const { return !messages_.Empty(); }
  bool HasAlertClients() const { return !alerts_.Empty(); }

  // Alerts that clients lost because their queue was full, since start.
  std::uint64_t DroppedAlerts() const { return dropped_alerts_.load(std::memory_order_relaxed); }

  // Clears the running flag: each stream ends at its next wake-up.
  void StopStreams() { running_.store(false); }
  bool Running() const { return running_.load(); }
  // Ends, with success, every stream that is waiting now (after StopStreams).
  void EndWaitingStreams();

  const StreamLimits& limits() const { return limits_; }
  void CountDroppedAlerts(std::uint64_t n) { dropped_alerts_.fetch_add(n, std::memory_order_relaxed); }
  // One place for a queued alert of the bound for all clients together;
  // false when it is reached.
  bool TakeQueuedAlert() {
    if (queued_alerts_.fetch_add(1, std::memory_order_relaxed) < limits_.queued_alerts) return true;
    queued_alerts_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void ReleaseQueuedAlerts(std::size_t n) { queued_alerts_.fetch_sub(n, std::memory_order_relaxed); }
  // "Added" and "Deleted" lines of TCP stream clients written in a minute,
  // at most: a client that opens and closes streams in a loop would
  // otherwise rotate the run log's history away.
  static constexpr std::size_t kStreamLinesPerMinute = 100;

  // Takes one stream place for the peer; false when its bound is reached.
  bool TakeStreamPlace(const std::string& key, bool unix_peer);
  void ReleaseStreamPlace(const std::string& key, bool unix_peer);

 private:
  template <class T>
  grpc::ServerWriteReactor<T>* Watch(ClientTable<T>& table, grpc::CallbackServerContext* context,
                                     const ::feeder::RequestMessage* request);

  IdMaker new_client_id_;
  StreamLimits limits_;
  StatusFields status_fields_;
  std::string host_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> dropped_alerts_{0};
  std::atomic<std::size_t> queued_alerts_{0};
  runlog::Throttle stream_lines_{kStreamLinesPerMinute, std::chrono::minutes(1)};
  ClientTable<::feeder::Message> messages_;
  ClientTable<grpc::ByteBuffer> alerts_;  // encoded ::feeder::Alert
  ClientTable<::feeder::Log> logs_;

  std::mutex places_mu_;
  std::map<std::string, std::size_t> places_;  // open streams by peer key
  std::size_t tcp_places_ = 0;
  std::size_t unix_places_ = 0;
};

}  // namespace vexa::feeder
