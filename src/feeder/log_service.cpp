#include "feeder/log_service.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "common/common.h"
#include "feeder/client_id.h"
#include "feeder/peer.h"
#include "log/runlog.h"

namespace vexa::feeder {
namespace {

using ::feeder::Alert;
using ::feeder::Log;
using ::feeder::Message;

// What a failed write tells us: the call was cancelled or its connection broke.
constexpr const char* kSendError = "the call was cancelled or its connection closed";
constexpr grpc::StatusCode kSendErrorCode = grpc::StatusCode::CANCELLED;

// How often a client that keeps missing alerts is named in the run log.
constexpr auto kMissedLogInterval = std::chrono::seconds(10);

// The per-stream differences: the method, the accepted filters, the run-log
// texts, and whether values wait in a queue (alerts) or are handed over only
// to a waiting client (messages, logs).
template <class T>
struct Stream;

template <>
struct Stream<Message> {
  static constexpr const char* kMethod = "WatchMessages";
  static constexpr bool kQueued = false;
  static bool Accepts(const std::string&) { return true; }
  static std::string Added(const std::string& id, const std::string&) {
    return fmt::format("Added a new client ({}) for WatchMessages", id);
  }
  static std::string FailedToSend(const Message& m) {
    return fmt::format("Failed to send a message=[{}] err=[{}]", m.ShortDebugString(), kSendError);
  }
};

// Alerts travel encoded (see LogService::PublishAlert).
template <>
struct Stream<grpc::ByteBuffer> {
  static constexpr const char* kMethod = "WatchAlerts";
  static constexpr bool kQueued = true;
  static bool Accepts(const std::string& filter) { return filter == "all" || filter == "policy"; }
  static std::string Added(const std::string& id, const std::string& filter) {
    return fmt::format("Added a new client ({}, {}) for WatchAlerts", id, filter);
  }
  static std::string FailedToSend(const grpc::ByteBuffer& bytes) {
    Alert a;
    grpc::ByteBuffer copy(bytes);
    (void)grpc::SerializationTraits<Alert>::Deserialize(&copy, &a);
    return fmt::format("Failed to send an alert=[{}] err=[{}]", a.ShortDebugString(), kSendError);
  }
};

template <>
struct Stream<Log> {
  static constexpr const char* kMethod = "WatchLogs";
  static constexpr bool kQueued = false;
  static bool Accepts(const std::string& filter) { return filter == "all" || filter == "system"; }
  static std::string Added(const std::string& id, const std::string& filter) {
    return fmt::format("Added a new client ({}, {}) for WatchLogs", id, filter);
  }
  static std::string FailedToSend(const Log& l) {
    return fmt::format("Failed to send a log=[{}] err=[{}] CODE={}", l.ShortDebugString(), kSendError,
                       static_cast<int>(kSendErrorCode));
  }
};

// One alert's bytes on the wire; empty when it cannot be encoded.
grpc::ByteBuffer EncodeAlert(const Alert& alert) {
  grpc::ByteBuffer bytes;
  bool own = false;
  if (!grpc::SerializationTraits<Alert>::Serialize(alert, &bytes, &own).ok()) bytes.Clear();
  return bytes;
}

// The alert that tells a client how many alerts it missed.
void FillMissedNotice(grpc::ByteBuffer& bytes, std::uint64_t missed, const std::string& host) {
  const DateTime now = GetDateTimeNow();
  Alert notice;
  notice.set_timestamp(now.seconds);
  notice.set_updatedtime(now.text);
  notice.set_hostname(host);
  notice.set_type("Missed");
  notice.set_data(std::to_string(missed));
  notice.set_message(fmt::format("{} alerts were dropped because this client did not read them in time", missed));
  bytes = EncodeAlert(notice);
}

// A stream call that ends at once with the given status.
template <class T>
class FinishedStream final : public grpc::ServerWriteReactor<T> {
 public:
  explicit FinishedStream(grpc::Status status) { this->Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

// One connected stream client: the value being written, and a ring of those
// waiting (alerts only; other streams keep just the one in flight). The ring
// grows as alerts wait, up to the client's bound, and keeps its slots (and
// their texts' room) once grown; every queued alert also takes one place of
// the bound for all clients together. A value is written by whoever finds the client idle (a
// publisher) or by the end of the previous write. Whoever sets `ended_`
// removes the entry from the table and then finishes the call, exactly once,
// without holding the client's lock (the table's lock comes first). gRPC
// deletes the object (OnDone) only after the finish and every pending
// reaction have completed.
template <class T>
class StreamClient final : public grpc::ServerWriteReactor<T> {
 public:
  StreamClient(LogService& service, ClientTable<T>& table, std::string id, std::string filter, std::string peer_key,
               bool unix_peer, std::string host)
      : service_(service),
        table_(table),
        id_(std::move(id)),
        filter_(std::move(filter)),
        peer_key_(std::move(peer_key)),
        unix_peer_(unix_peer),
        host_(std::move(host)),
        queue_limit_(Stream<T>::kQueued ? service.limits().alert_queue : 0) {}

  // The stream place taken for this client before it was made; given back
  // when the call ends (End), so that a client may open a new stream at once.
  void ReleasePlace() { service_.ReleaseStreamPlace(peer_key_, unix_peer_); }

  const std::string& id() const { return id_; }
  const std::string& filter() const { return filter_; }
  bool unix_peer() const { return unix_peer_; }

  // Called with the table's lock held; never waits. True when the caller
  // must start the first write (StartFirstWrite) once it has let go of the
  // table's lock: a write may complete, and its reaction run, before
  // StartWrite returns, and that reaction may need either lock.
  bool Offer(const T& value) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    if (!writing_) {
      sending_ = value;
      writing_ = true;
      return true;
    }
    if constexpr (Stream<T>::kQueued) {
      if (count_ < queue_limit_ && service_.TakeQueuedAlert()) {
        if (count_ == ring_.size()) Grow();
        ring_[(head_ + count_) % ring_.size()] = value;
        ++count_;
        return false;
      }
      // The notice goes out once the values before the gap (those queued,
      // and the one in flight unless that is an earlier notice) are written.
      if (missed_ == 0) notice_after_ = count_ + (writing_notice_ ? 0 : 1);
      ++missed_;
      service_.CountDroppedAlerts(1);
    }
    return false;
  }

  // While a write is in flight nobody else ends the client, so it lives at
  // least until this write completes.
  void StartFirstWrite() { this->StartWrite(&sending_); }

  // True when the caller now owns the end of a client with no write in flight.
  bool ClaimEnd() {
    std::lock_guard lock(mu_);
    if (writing_ || ended_) return false;
    ended_ = true;
    return true;
  }

  // Only by the owner of the end.
  void End(grpc::Status status) {
    // The place first: once "Deleted" is in the log, the client may open another stream.
    ReleasePlace();
    table_.Remove(*this);
    if constexpr (Stream<T>::kQueued) {
      std::uint64_t unlogged = 0;
      {
        std::lock_guard lock(mu_);
        unlogged = missed_ + unlogged_missed_;
        // Ended: nothing is offered any more, and what waits is given up.
        service_.ReleaseQueuedAlerts(std::exchange(count_, 0));
      }
      if (unlogged > 0) runlog::Warnf("The client ({}) of {} missed {} alerts", id_, Stream<T>::kMethod, unlogged);
    }
    this->Finish(std::move(status));
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    if (!ok) {
      ended_ = true;
      const std::string text = Stream<T>::FailedToSend(writing_notice_ ? notice_ : sending_);
      lock.unlock();
      runlog::Warn(text);
      End(grpc::Status(kSendErrorCode, kSendError));
      return;
    }
    if (writing_notice_) {
      writing_notice_ = false;
    } else if (missed_ > 0 && notice_after_ > 0) {
      --notice_after_;
    }
    // A cancellation or a stop that arrived while sending ends the call now.
    if (cancelled_ || !service_.Running()) {
      ended_ = true;
      lock.unlock();
      End(grpc::Status::OK);
      return;
    }
    if constexpr (Stream<T>::kQueued) {
      if (missed_ > 0 && notice_after_ == 0) {
        const std::uint64_t missed = std::exchange(missed_, 0);
        FillMissedNotice(notice_, missed, host_);
        writing_notice_ = true;
        unlogged_missed_ += missed;
        const auto now = std::chrono::steady_clock::now();
        std::uint64_t to_log = 0;
        if (now - last_missed_log_ >= kMissedLogInterval) {
          to_log = std::exchange(unlogged_missed_, 0);
          last_missed_log_ = now;
        }
        lock.unlock();
        this->StartWrite(&notice_);
        if (to_log > 0) runlog::Warnf("The client ({}) of {} missed {} alerts", id_, Stream<T>::kMethod, to_log);
        return;
      }
    }
    if (count_ == 0) {
      writing_ = false;
      return;
    }
    // The next value moves out of the ring (its slot keeps the room of the
    // one just written); publishers do not touch `sending_` while a write
    // is in flight, so the ring may grow meanwhile.
    sending_.Swap(&ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    service_.ReleaseQueuedAlerts(1);
    // With more values queued behind it, the write may wait in gRPC's buffer
    // and leave with the next ones; the last one of a run is sent at once.
    grpc::WriteOptions options;
    if (count_ > 0) options.set_buffer_hint();
    lock.unlock();
    this->StartWrite(&sending_, options);
  }

  void OnCancel() override {
    std::unique_lock lock(mu_);
    cancelled_ = true;
    // A write in flight completes (or fails) first and ends the call then.
    if (writing_ || ended_) return;
    ended_ = true;
    lock.unlock();
    End(grpc::Status::OK);
  }

  void OnDone() override { delete this; }

 private:
  // Makes room for more waiting values, in their order; with the lock held.
  void Grow() {
    std::vector<T> grown(std::min(queue_limit_, std::max<std::size_t>(16, ring_.size() * 2)));
    for (std::size_t i = 0; i < count_; ++i) grown[i].Swap(&ring_[(head_ + i) % ring_.size()]);
    ring_.swap(grown);
    head_ = 0;
  }

  LogService& service_;
  ClientTable<T>& table_;
  const std::string id_;
  const std::string filter_;
  const std::string peer_key_;
  const bool unix_peer_;
  const std::string host_;
  const std::size_t queue_limit_;

  std::mutex mu_;
  bool writing_ = false;
  bool writing_notice_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
  T sending_;            // the value being written
  std::vector<T> ring_;  // slots reused, so steady publishing allocates little
  std::size_t head_ = 0;
  std::size_t count_ = 0;  // values waiting in the ring
  std::uint64_t missed_ = 0;
  std::size_t notice_after_ = 0;
  std::uint64_t unlogged_missed_ = 0;
  std::chrono::steady_clock::time_point last_missed_log_{};
  T notice_;
};

template <class T>
bool ClientTable<T>::Add(StreamClient<T>* client, std::size_t recent,
                         const std::function<void(std::size_t)>& on_recent) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (clients_.contains(client->id())) return false;
    // Under the lock, so that nothing published meanwhile is lost or doubled.
    const std::size_t count = std::min(recent, recent_count_);
    if (on_recent) on_recent(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = (recent_next_ + recent_.size() - count + i) % recent_.size();
      start = client->Offer(recent_[at]) || start;
    }
    clients_.emplace(client->id(), client);
    size_.store(clients_.size(), std::memory_order_relaxed);
  }
  if (start) client->StartFirstWrite();
  Line(*client, Stream<T>::Added(client->id(), client->filter()));
  return true;
}

template <class T>
void ClientTable<T>::Remove(const StreamClient<T>& client) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    removed = clients_.erase(client.id()) > 0;
    size_.store(clients_.size(), std::memory_order_relaxed);
  }
  if (removed) Line(client, fmt::format("Deleted the client ({}) for {}", client.id(), Stream<T>::kMethod));
}

template <class T>
void ClientTable<T>::Line(const StreamClient<T>& client, const std::string& text) {
  std::uint64_t held_back = 0;
  if (line_throttle_ == nullptr || client.unix_peer()) {
    runlog::Print(text);
  } else if (line_throttle_->Admit(held_back)) {
    runlog::Print(held_back == 0 ? text : fmt::format("{} ({} more lines about stream clients were not logged)", text,
                                                      held_back));
  }
}

template <class T>
void ClientTable<T>::Publish(const T& value) {
  // Reused by each publishing thread, so publishing allocates nothing once warm.
  thread_local std::vector<StreamClient<T>*> starting;
  starting.clear();
  {
    std::lock_guard lock(mu_);
    if (!recent_.empty()) {
      recent_[recent_next_] = value;
      recent_next_ = (recent_next_ + 1) % recent_.size();
      recent_count_ = std::min(recent_count_ + 1, recent_.size());
    }
    for (auto& [id, client] : clients_) {
      if (client->Offer(value)) starting.push_back(client);
    }
  }
  for (auto* client : starting) client->StartFirstWrite();
  starting.clear();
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

LogService::LogService(IdMaker new_client_id, StreamLimits limits)
    : new_client_id_(std::move(new_client_id)), limits_(limits) {
  if (!new_client_id_) new_client_id_ = NewClientId;
  alerts_.KeepRecent(limits_.recent_alerts);
  messages_.SetLineThrottle(&stream_lines_);
  alerts_.SetLineThrottle(&stream_lines_);
  logs_.SetLineThrottle(&stream_lines_);
}

grpc::ServerUnaryReactor* LogService::HealthCheck(grpc::CallbackServerContext* context,
                                                  const ::feeder::NonceMessage* request,
                                                  ::feeder::ReplyMessage* reply) {
  if (status_fields_) {
    for (const auto& [name, value] : status_fields_()) context->AddInitialMetadata("vexa-" + name, value);
  }
  reply->set_retval(request->nonce());
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

bool LogService::TakeStreamPlace(const std::string& key, bool unix_peer) {
  std::lock_guard lock(places_mu_);
  if (unix_peer) {
    if (unix_places_ >= limits_.unix_streams) return false;
    ++unix_places_;
    return true;
  }
  std::size_t& mine = places_[key];
  if (tcp_places_ >= limits_.tcp_streams || mine >= limits_.streams_per_address) {
    if (mine == 0) places_.erase(key);
    return false;
  }
  ++mine;
  ++tcp_places_;
  return true;
}

void LogService::ReleaseStreamPlace(const std::string& key, bool unix_peer) {
  std::lock_guard lock(places_mu_);
  if (unix_peer) {
    --unix_places_;
    return;
  }
  --tcp_places_;
  if (auto it = places_.find(key); it != places_.end() && --it->second == 0) places_.erase(it);
}

void LogService::SetHostName(std::string host) { host_ = std::move(host); }

template <class T>
grpc::ServerWriteReactor<T>* LogService::Watch(ClientTable<T>& table, grpc::CallbackServerContext* context,
                                               const ::feeder::RequestMessage* request) {
  // A filter the stream does not serve ends the call at once, quietly.
  if (!Stream<T>::Accepts(request->filter())) return new FinishedStream<T>(grpc::Status::OK);
  if (request->filter().size() > limits_.max_filter_bytes) {
    return new FinishedStream<T>(grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT, fmt::format("The filter is longer than {} bytes.", limits_.max_filter_bytes)));
  }
  const Peer peer = IdentifyPeer(context->peer());
  const bool unix_peer = peer.transport == Peer::Transport::kUnix;
  if (!TakeStreamPlace(peer.key, unix_peer)) {
    return new FinishedStream<T>(
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many streams are open from this client."));
  }

  auto id = new_client_id_();
  if (!id) {
    ReleaseStreamPlace(peer.key, unix_peer);
    runlog::Errf("Failed to make a client id for {} ({})", Stream<T>::kMethod, id.error().message);
    return new FinishedStream<T>(grpc::Status(grpc::StatusCode::INTERNAL, "no client id could be made"));
  }
  auto* client = new StreamClient<T>(*this, table, std::move(*id), request->filter(), peer.key, unix_peer, host_);
  std::size_t recent = 0;
  std::function<void(std::size_t)> on_recent;
  if constexpr (Stream<T>::kQueued) {
    const auto& headers = context->client_metadata();
    if (auto it = headers.find("vexa-recent"); it != headers.end()) {
      const std::string_view text(it->second.data(), it->second.size());
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), recent);
      if (ec != std::errc() || end != text.data() + text.size()) recent = 0;
      // The count goes out at once, so that a client that wants only the
      // recent values knows when it has them all.
      on_recent = [context, client](std::size_t count) {
        context->AddInitialMetadata("vexa-recent", std::to_string(count));
        client->StartSendInitialMetadata();
      };
    }
  }
  if (!table.Add(client, recent, on_recent)) {
    // An id already in use would let this call remove another client's entry.
    runlog::Errf("Failed to make a client id for {} (id {} already in use)", Stream<T>::kMethod, client->id());
    client->ReleasePlace();
    delete client;
    return new FinishedStream<T>(grpc::Status(grpc::StatusCode::INTERNAL, "no client id could be made"));
  }
  // Shutdown began before the client was registered.
  if (!Running() && client->ClaimEnd()) client->End(grpc::Status::OK);
  return client;
}

grpc::ServerWriteReactor<::feeder::Message>* LogService::WatchMessages(grpc::CallbackServerContext* context,
                                                                       const ::feeder::RequestMessage* request) {
  return Watch(messages_, context, request);
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* LogService::WatchAlerts(grpc::CallbackServerContext* context,
                                                                    const grpc::ByteBuffer* request) {
  ::feeder::RequestMessage decoded;
  grpc::ByteBuffer copy(*request);
  if (!grpc::SerializationTraits<::feeder::RequestMessage>::Deserialize(&copy, &decoded).ok()) {
    return new FinishedStream<grpc::ByteBuffer>(
        grpc::Status(grpc::StatusCode::INTERNAL, "the request could not be decoded"));
  }
  return Watch(alerts_, context, &decoded);
}

void LogService::PublishAlert(const ::feeder::Alert& alert) {
  grpc::ByteBuffer bytes = EncodeAlert(alert);
  if (bytes.Valid()) alerts_.Publish(bytes);
}

grpc::ServerWriteReactor<::feeder::Log>* LogService::WatchLogs(grpc::CallbackServerContext* context,
                                                               const ::feeder::RequestMessage* request) {
  return Watch(logs_, context, request);
}

void LogService::EndWaitingStreams() {
  messages_.EndWaiting();
  alerts_.EndWaiting();
  logs_.EndWaiting();
}

template class ClientTable<::feeder::Message>;
template class ClientTable<grpc::ByteBuffer>;
template class ClientTable<::feeder::Log>;

}  // namespace vexa::feeder
