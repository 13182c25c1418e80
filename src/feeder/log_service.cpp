#include "feeder/log_service.h"

#include <utility>
#include <vector>

#include "feeder/client_id.h"
#include "log/runlog.h"

namespace vexa::feeder {
namespace {

using ::feeder::Alert;
using ::feeder::Log;
using ::feeder::Message;

// What a failed write tells us: the call was cancelled or its connection broke.
constexpr const char* kSendError = "the call was cancelled or its connection closed";
constexpr grpc::StatusCode kSendErrorCode = grpc::StatusCode::CANCELLED;

// The per-stream differences: the method, the accepted filters and the run-log texts.
template <class T>
struct Stream;

template <>
struct Stream<Message> {
  static constexpr const char* kMethod = "WatchMessages";
  static bool Accepts(const std::string&) { return true; }
  static std::string Added(const std::string& id, const std::string&) {
    return fmt::format("Added a new client ({}) for WatchMessages", id);
  }
  static std::string FailedToSend(const Message& m) {
    return fmt::format("Failed to send a message=[{}] err=[{}]", m.ShortDebugString(), kSendError);
  }
};

template <>
struct Stream<Alert> {
  static constexpr const char* kMethod = "WatchAlerts";
  static bool Accepts(const std::string& filter) { return filter == "all" || filter == "policy"; }
  static std::string Added(const std::string& id, const std::string& filter) {
    return fmt::format("Added a new client ({}, {}) for WatchAlerts", id, filter);
  }
  static std::string FailedToSend(const Alert& a) {
    return fmt::format("Failed to send an alert=[{}] err=[{}]", a.ShortDebugString(), kSendError);
  }
};

template <>
struct Stream<Log> {
  static constexpr const char* kMethod = "WatchLogs";
  static bool Accepts(const std::string& filter) { return filter == "all" || filter == "system"; }
  static std::string Added(const std::string& id, const std::string& filter) {
    return fmt::format("Added a new client ({}, {}) for WatchLogs", id, filter);
  }
  static std::string FailedToSend(const Log& l) {
    return fmt::format("Failed to send a log=[{}] err=[{}] CODE={}", l.ShortDebugString(), kSendError,
                       static_cast<int>(kSendErrorCode));
  }
};

// A stream call that ends at once with the given status.
template <class T>
class FinishedStream final : public grpc::ServerWriteReactor<T> {
 public:
  explicit FinishedStream(grpc::Status status) { this->Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

// One connected stream client. Its state moves Waiting -> Sending -> Waiting
// ... -> Ended. A publisher may start a write only by moving Waiting to
// Sending; whoever moves the state to Ended removes the entry from the table
// and then finishes the call, exactly once. gRPC deletes the object (OnDone)
// only after the finish and every pending reaction have completed.
template <class T>
class StreamClient final : public grpc::ServerWriteReactor<T> {
 public:
  StreamClient(const LogService& service, ClientTable<T>& table, std::string id, std::string filter)
      : service_(service), table_(table), id_(std::move(id)), filter_(std::move(filter)) {}

  const std::string& id() const { return id_; }
  const std::string& filter() const { return filter_; }

  // Called with the table's lock held; never waits.
  bool Offer(const T& value) {
    int expected = kWaiting;
    if (!state_.compare_exchange_strong(expected, kSending)) return false;
    pending_ = value;
    this->StartWrite(&pending_);
    return true;
  }

  // True when the caller now owns the end of a waiting client.
  bool ClaimEnd() {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, kEnded);
  }

  // Only by the owner of the end.
  void End(grpc::Status status) {
    table_.Remove(id_);
    this->Finish(std::move(status));
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      state_.store(kEnded);
      runlog::Warn(Stream<T>::FailedToSend(pending_));
      End(grpc::Status(kSendErrorCode, kSendError));
      return;
    }
    // Waiting again; then look for a cancellation or a stop that arrived while
    // sending (the other side claims the end itself if it comes later).
    state_.store(kWaiting);
    if ((cancelled_.load() || !service_.Running()) && ClaimEnd()) End(grpc::Status::OK);
  }

  void OnCancel() override {
    cancelled_.store(true);
    // A write in flight completes (or fails) first and ends the call then.
    if (ClaimEnd()) End(grpc::Status::OK);
  }

  void OnDone() override { delete this; }

 private:
  enum : int { kWaiting, kSending, kEnded };

  const LogService& service_;
  ClientTable<T>& table_;
  const std::string id_;
  const std::string filter_;
  std::atomic<int> state_{kWaiting};
  std::atomic<bool> cancelled_{false};
  T pending_;  // the value being written; touched only by the one who started the write
};

template <class T>
bool ClientTable<T>::Add(StreamClient<T>* client) {
  {
    std::lock_guard lock(mu_);
    if (!clients_.emplace(client->id(), client).second) return false;
    size_.store(clients_.size(), std::memory_order_relaxed);
  }
  runlog::Print(Stream<T>::Added(client->id(), client->filter()));
  return true;
}

template <class T>
void ClientTable<T>::Remove(const std::string& id) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    removed = clients_.erase(id) > 0;
    size_.store(clients_.size(), std::memory_order_relaxed);
  }
  if (removed) runlog::Printf("Deleted the client ({}) for {}", id, Stream<T>::kMethod);
}

template <class T>
void ClientTable<T>::Publish(const T& value) {
  std::lock_guard lock(mu_);
  for (auto& [id, client] : clients_) client->Offer(value);
}

template <class T>
void ClientTable<T>::EndWaiting() {
  std::vector<StreamClient<T>*> ending;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, client] : clients_) {
      if (client->ClaimEnd()) ending.push_back(client);
    }
  }
  for (auto* client : ending) client->End(grpc::Status::OK);
}

LogService::LogService(IdMaker new_client_id) : new_client_id_(std::move(new_client_id)) {
  if (!new_client_id_) new_client_id_ = NewClientId;
}

grpc::ServerUnaryReactor* LogService::HealthCheck(grpc::CallbackServerContext* context,
                                                  const ::feeder::NonceMessage* request,
                                                  ::feeder::ReplyMessage* reply) {
  reply->set_retval(request->nonce());
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

template <class T>
grpc::ServerWriteReactor<T>* LogService::Watch(ClientTable<T>& table, const ::feeder::RequestMessage* request) {
  // A filter the stream does not serve ends the call at once, quietly.
  if (!Stream<T>::Accepts(request->filter())) return new FinishedStream<T>(grpc::Status::OK);

  auto id = new_client_id_();
  if (!id) {
    runlog::Errf("Failed to make a client id for {} ({})", Stream<T>::kMethod, id.error().message);
    return new FinishedStream<T>(grpc::Status(grpc::StatusCode::INTERNAL, "no client id could be made"));
  }
  auto* client = new StreamClient<T>(*this, table, std::move(*id), request->filter());
  if (!table.Add(client)) {
    // An id already in use would let this call remove another client's entry.
    runlog::Errf("Failed to make a client id for {} (id {} already in use)", Stream<T>::kMethod, client->id());
    delete client;
    return new FinishedStream<T>(grpc::Status(grpc::StatusCode::INTERNAL, "no client id could be made"));
  }
  // Shutdown began before the client was registered.
  if (!Running() && client->ClaimEnd()) client->End(grpc::Status::OK);
  return client;
}

grpc::ServerWriteReactor<::feeder::Message>* LogService::WatchMessages(grpc::CallbackServerContext*,
                                                                       const ::feeder::RequestMessage* request) {
  return Watch(messages_, request);
}

grpc::ServerWriteReactor<::feeder::Alert>* LogService::WatchAlerts(grpc::CallbackServerContext*,
                                                                   const ::feeder::RequestMessage* request) {
  return Watch(alerts_, request);
}

grpc::ServerWriteReactor<::feeder::Log>* LogService::WatchLogs(grpc::CallbackServerContext*,
                                                               const ::feeder::RequestMessage* request) {
  return Watch(logs_, request);
}

void LogService::EndWaitingStreams() {
  messages_.EndWaiting();
  alerts_.EndWaiting();
  logs_.EndWaiting();
}

template class ClientTable<::feeder::Message>;
template class ClientTable<::feeder::Alert>;
template class ClientTable<::feeder::Log>;

}  // namespace vexa::feeder
