#include "feeder/feeder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/server_posix.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "common/unique_fd.h"
#include "feeder/alert.h"
#include "feeder/listener.h"
#include "feeder/log_service.h"
#include "feeder/peer.h"
#include "feeder/seclog_output.h"
#include "common/io.h"
#include "log/runlog.h"
#include "log/throttle.h"

namespace vexa {
namespace {

// Decides whether the server answers reflection. Loading the reflection
// library already adds its plugin to every builder in the process; this
// option removes any such plugin and adds exactly one when reflection was
// asked for, so the choice is ours and the service is never registered twice.
class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  bool wanted = false;

  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    auto reflection = std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>();
    const std::string name = reflection->name();
    std::erase_if(*plugins, [&](const auto& plugin) { return plugin && plugin->name() == name; });
    if (wanted) plugins->push_back(std::move(reflection));
  }
};

// Creates or truncates the port file and writes the port's decimal digits.
// Failures are logged here with the texts the daemon's operators know.
bool WritePortFile(const std::string& path, int port) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    runlog::Errf("Failed to create file {}", path);
    return false;
  }
  if (!WriteAll(fd.get(), std::to_string(port))) {
    runlog::Errf("Failed to write file {}", path);
    return false;
  }
  if (fd.close() != 0) runlog::Errf("Failed to close file {}", path);
  return true;
}

feeder::StreamLimits StreamLimitsOf(const FeederOptions::Limits& limits) {
  return {.alert_queue = limits.alert_queue,
          .queued_alerts = limits.queued_alerts,
          .recent_alerts = limits.recent_alerts,
          .max_filter_bytes = limits.max_filter_bytes,
          .streams_per_address = limits.streams_per_address,
          .tcp_streams = limits.tcp_streams,
          .unix_streams = limits.unix_streams};
}

// A directory that only the agent's user may enter: made when missing, its
// mode tightened when it is ours; refused when it is a link, not a
// directory, or someone else's.
Result<void> PrivateDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(fmt::format("lstat {}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a directory", dir));
  if (st.st_uid != ::geteuid()) return Fail(fmt::format("{} belongs to another user", dir));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Fail(fmt::format("chmod {}: {}", dir, std::strerror(errno)));
  }
  return {};
}

bool IsLoopbackAddress(const std::string& address) {
  return address == "localhost" || address == "::1" || address.starts_with("127.");
}

// Hands accepted connections of one listener to the server until the
// listener is woken or accepting fails for good; `admit` may refuse a
// connection, which is then closed. The error when accepting failed.
std::string AcceptLoop(feeder::Listener& listener, grpc::Server& server, const std::function<bool(int)>& admit) {
  for (;;) {
    auto accepted = listener.Accept();
    if (accepted.fd >= 0) {
      if (admit(accepted.fd)) {
        grpc::AddInsecureChannelFromFd(&server, accepted.fd);
      } else {
        ::close(accepted.fd);
      }
      continue;
    }
    return accepted.stopped ? std::string() : accepted.error;
  }
}

}  // namespace

struct Feeder::Impl {
  Impl(const Node& node_ref, FeederOptions opts)
      : node(node_ref),
        options(std::move(opts)),
        log_service(options.new_client_id, StreamLimitsOf(options.limits)) {}

  // A connection of the TCP listener is served while the port's connections,
  // in all and from its address, stay within the limits.
  bool AdmitTcp(int fd);
  // A connection of the unix socket is served only for the agent's own user.
  static bool AdmitUnix(int fd);

  const Node& node;
  FeederOptions options;
  std::string port;  // ":" + port; fixed once NewFeeder returns
  std::uint16_t tcp_port = 0;
  bool wrote_port_file = false;

  mutable std::mutex enforcer_mu;
  std::string enforcer = "eBPF Monitor";
  // Set once an enforcer came up; until then the health check reports none.
  bool enforcer_set = false;

  std::unique_ptr<feeder::SecLogOutput> seclog;
  feeder::LogService log_service;

  // Serving state, under serve_mu. The builder collects services until
  // serving starts; `in_accept` is true while ServeLogFeeds may use the
  // listener, `serving` while ServeLogFeeds runs.
  std::mutex serve_mu;
  std::condition_variable serve_cv;
  std::unique_ptr<grpc::ServerBuilder> builder;
  ReflectionOption* reflection = nullptr;  // owned by the builder
  std::unique_ptr<feeder::Listener> listener;
  std::unique_ptr<feeder::Listener> unix_listener;
  bool serve_started = false;
  bool extra_services = false;  // a service besides the log service was registered
  bool in_accept = false;
  bool serving = false;
  // Whether ServeLogFeeds started its server; unknown until it tried.
  enum class Server { kNotYet, kUp, kFailed } server = Server::kNotYet;

  std::atomic<bool> destroyed{false};

  // TLS material, read when the feeder is created.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;

  // Refused connections: one line a minute at most.
  runlog::Throttle refused_lines{1, std::chrono::minutes(1)};

  void Stop(std::chrono::milliseconds pause);
  void ConfigureServer(grpc::ServerBuilder& builder);
};

bool Feeder::Impl::AdmitTcp(int fd) {
  sockaddr_storage remote{};
  socklen_t len = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) return false;
  auto count = feeder::CountTcpConnections(static_cast<std::uint16_t>(listener->port()), remote);
  // When the kernel's table can't be read, serving goes on unbounded.
  if (!count || (count->total <= options.limits.connections &&
                 count->from_address <= options.limits.connections_per_address)) {
    return true;
  }
  if (std::uint64_t held_back = 0; refused_lines.Admit(held_back)) {
    runlog::Warnf("Refused {} gRPC connections: too many open connections (the last from {})", held_back + 1,
                  feeder::AddressText(remote));
  }
  return false;
}

bool Feeder::Impl::AdmitUnix(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void Feeder::Impl::ConfigureServer(grpc::ServerBuilder& b) {
  const auto& limits = options.limits;
  b.SetMaxReceiveMessageSize(limits.max_message_bytes);
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits.streams_per_connection);
  b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(limits.idle.count()));
  // Finds clients that vanished without closing (their streams would stay registered).
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 5 * 60 * 1000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20 * 1000);
  b.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 10 * 1000);
}

Feeder::Feeder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Feeder::~Feeder() {
  if (impl_ && !impl_->destroyed.exchange(true)) impl_->Stop(std::chrono::milliseconds(0));
}

std::unique_ptr<Feeder> Feeder::NewFeeder(const Node& node, std::shared_mutex& /*node_lock*/, FeederOptions options) {
  auto impl = std::make_unique<Impl>(node, std::move(options));
  const FeederOptions& opts = impl->options;
  impl->port = ":" + opts.grpc_port;

  auto seclog =
      feeder::SecLogOutput::Open(opts.log_path, {opts.access_control_log, opts.ransom_log}, opts.seclog_rotation);
  if (!seclog) {
    runlog::Errf("Failed to open {}", seclog.error().message);
    return nullptr;
  }
  impl->seclog = std::move(*seclog);

  if (opts.tls.enabled()) {
    for (auto [path, text] : {std::pair{&opts.tls.cert, &impl->tls_cert}, std::pair{&opts.tls.key, &impl->tls_key},
                              std::pair{&opts.tls.client_ca, &impl->tls_client_ca}}) {
      if (path->empty()) {
        runlog::Err("TLS needs all three files: the certificate, its key and the client CA");
        return nullptr;
      }
      auto read = ReadWholeFile(*path, {.max_bytes = 1024 * 1024, .regular_only = true});
      if (!read) {
        runlog::Errf("Failed to read the TLS file {} ({})", *path, read.error().message);
        return nullptr;
      }
      *text = std::move(*read);
    }
  }

  const int attempts = std::max(opts.listen_attempts, 1);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto listener = feeder::Listener::Listen(opts.grpc_port, opts.bind_address);
    if (listener) {
      impl->listener = std::move(*listener);
      break;
    }
    runlog::Warnf("Failed to listen a port ({}, {})", impl->port, listener.error().message);
    if (attempt == attempts) return nullptr;
    std::this_thread::sleep_for(opts.listen_pause);
  }

  impl->tcp_port = static_cast<std::uint16_t>(impl->listener->port());
  if (opts.grpc_port == "0") {
    if (!WritePortFile(opts.port_file, impl->listener->port())) return nullptr;
    impl->wrote_port_file = true;
    impl->port = fmt::format(":{}", impl->listener->port());
  }

  if (!opts.unix_socket.empty()) {
    const auto slash = opts.unix_socket.rfind('/');
    auto dir = slash == std::string::npos || slash == 0 ? Result<void>{}
                                                        : PrivateDirectory(opts.unix_socket.substr(0, slash));
    auto unix_listener = dir ? feeder::Listener::ListenUnix(opts.unix_socket)
                             : Result<std::unique_ptr<feeder::Listener>>(std::unexpected(dir.error()));
    if (unix_listener) {
      impl->unix_listener = std::move(*unix_listener);
    } else {
      // The TCP port still serves; the client falls back to it.
      runlog::Errf("Failed to listen on the local socket {} ({})", opts.unix_socket, unix_listener.error().message);
    }
  }

  impl->log_service.SetHostName(opts.host);
  impl->log_service.SetStatusFields([d = impl.get()] {
    std::string enforcer;
    {
      std::lock_guard lock(d->enforcer_mu);
      enforcer = d->enforcer_set ? d->enforcer : "none";
    }
    return std::vector<std::pair<std::string, std::string>>{
        {"version", d->options.version}, {"enforcer", enforcer}, {"modules", d->options.modules}};
  });
  impl->builder = std::make_unique<grpc::ServerBuilder>();
  impl->builder->RegisterService(&impl->log_service);
  auto reflection = std::make_unique<ReflectionOption>();
  impl->reflection = reflection.get();
  impl->builder->SetOption(std::move(reflection));
  return std::unique_ptr<Feeder>(new Feeder(std::move(impl)));
}

bool Feeder::RegisterService(grpc::Service* service) {
  std::lock_guard lock(impl_->serve_mu);
  if (!impl_->builder) return false;
  impl_->builder->RegisterService(service);
  impl_->extra_services = true;
  return true;
}

bool Feeder::RegisterReflection() {
  std::lock_guard lock(impl_->serve_mu);
  if (!impl_->builder) return false;
  impl_->reflection->wanted = true;
  return true;
}

void Feeder::ServeLogFeeds() {
  Impl& d = *impl_;
  std::unique_ptr<grpc::ServerBuilder> builder;
  {
    std::lock_guard lock(d.serve_mu);
    if (d.serve_started) return;
    if (!d.listener) {
      d.server = Impl::Server::kFailed;
      d.serve_cv.notify_all();
      return;
    }
    d.serve_started = true;
    d.serving = true;
    d.in_accept = true;
    builder = std::move(d.builder);
    d.reflection = nullptr;
  }
  // Wakes DestroyFeeder when this function is done with the listener and when it returns.
  auto leave_listener = [&d] {
    std::lock_guard lock(d.serve_mu);
    d.in_accept = false;
    d.serve_cv.notify_all();
  };

  d.ConfigureServer(*builder);
  const bool tls = d.options.tls.enabled();
  const std::string address = d.options.bind_address.empty() ? "[::]" : d.options.bind_address;
  if (tls) {
    // gRPC takes TLS connections only on a port of its own: our listener has
    // held the port since creation and hands it over now.
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = d.tls_client_ca;
    ssl.pem_key_cert_pairs.push_back({d.tls_key, d.tls_cert});
    const bool ipv6_literal = address.find(':') != std::string::npos && address.front() != '[';
    const std::string target =
        fmt::format("{}:{}", ipv6_literal ? "[" + address + "]" : address, d.listener->port());
    {
      std::lock_guard lock(d.serve_mu);
      (void)d.listener->Close();
    }
    builder->AddListeningPort(target, grpc::SslServerCredentials(ssl));
  }
  if (d.extra_services && !tls && !IsLoopbackAddress(d.options.bind_address)) {
    runlog::Warnf("Policies and baseline jobs are served on plain TCP at {}:{}, reachable from other hosts without "
                  "authentication; set gRPCAddress to a loopback address or switch on TLS",
                  address, d.listener->port());
  }

  // Without TLS the server has no port of its own: it serves the connections
  // accepted on our listeners.
  std::unique_ptr<grpc::Server> server = builder->BuildAndStart();
  builder.reset();
  {
    std::lock_guard lock(d.serve_mu);
    d.server = server ? Impl::Server::kUp : Impl::Server::kFailed;
    d.serve_cv.notify_all();
  }
  if (!server) {
    runlog::Err("Failed to start the gRPC server");
    leave_listener();
  } else {
    // Nothing serves a listener whose accepting failed: it is closed, so
    // that clients are refused at once instead of waiting on a port nobody answers.
    auto close_on_failure = [&d](feeder::Listener& listener, const std::string& error) {
      if (error.empty()) return;
      runlog::Errf("Failed to accept gRPC connections, closing the port: {}", error);
      std::lock_guard lock(d.serve_mu);
      (void)listener.Close();
    };
    std::thread unix_loop;
    if (d.unix_listener) {
      unix_loop = std::thread([&] {
        close_on_failure(*d.unix_listener, AcceptLoop(*d.unix_listener, *server, &Impl::AdmitUnix));
      });
    }
    if (tls) {
      d.listener->WaitForWake();
    } else {
      close_on_failure(*d.listener, AcceptLoop(*d.listener, *server, [&d](int fd) { return d.AdmitTcp(fd); }));
    }
    if (unix_loop.joinable()) {
      d.unix_listener->Wake();
      unix_loop.join();
    }
    leave_listener();
    runlog::Print("Terminated the gRPC service");

    // Waiting streams end now; the server then waits for the calls still
    // open and cancels those left at the deadline (a stream stuck behind a
    // client that stopped reading among them).
    d.log_service.StopStreams();
    d.log_service.EndWaitingStreams();
    server->Shutdown(std::chrono::system_clock::now() + d.options.shutdown_grace);
    server.reset();
  }

  std::lock_guard lock(d.serve_mu);
  d.serving = false;
  d.serve_cv.notify_all();
}

bool Feeder::WaitUntilServing(std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  std::unique_lock lock(d.serve_mu);
  d.serve_cv.wait_for(lock, limit, [&d] { return d.server != Impl::Server::kNotYet; });
  return d.server == Impl::Server::kUp;
}

void Feeder::Impl::Stop(std::chrono::milliseconds pause) {
  log_service.StopStreams();
  if (pause.count() > 0) std::this_thread::sleep_for(pause);

  std::unique_lock lock(serve_mu);
  builder.reset();  // nothing more can be registered or served
  reflection = nullptr;
  if (listener) {
    listener->Wake();
    if (unix_listener) unix_listener->Wake();
    serve_cv.wait(lock, [this] { return !in_accept; });
    if (listener->Close() != 0) runlog::Err(std::strerror(errno));
    listener.reset();
  }
  if (unix_listener) {
    (void)unix_listener->Close();
    unix_listener.reset();
    ::unlink(options.unix_socket.c_str());
  }
  lock.unlock();

  if (seclog) {
    for (const auto& error : seclog->CloseFiles()) runlog::Err(error);
  }

  // Serving ends once the server's shutdown deadline has passed, unless a
  // handler is still busy (a baseline job waits for its scripts however long
  // they take). Such calls are left to end with the process rather than
  // holding shutdown up.
  lock.lock();
  if (!serve_cv.wait_for(lock, options.shutdown_grace + std::chrono::seconds(2), [this] { return !serving; })) {
    runlog::Warn("gRPC calls still running at shutdown are left to end with the process");
  }
}

void Feeder::DestroyFeeder() {
  if (impl_->destroyed.exchange(true)) return;
  impl_->Stop(impl_->options.destroy_pause);
}

void Feeder::Report(runlog::Level level, std::string_view text) {
  PushMessage(runlog::LevelWord(level), text);
  runlog::Write(level, text);
}

void Feeder::PushMessage(std::string_view level, std::string_view text) {
  // With no client the message would be built and discarded.
  if (!impl_->log_service.HasMessageClients()) return;

  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&t, &utc);

  ::feeder::Message message;
  message.set_timestamp(static_cast<int64_t>(t));
  message.set_updatedtime(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros));
  message.set_hostname(impl_->options.host);
  message.set_hostip(impl_->node.NodeIP);
  message.set_type("Message");
  message.set_level(std::string(level));
  message.set_message(std::string(text));
  impl_->log_service.PublishMessage(message);
}

void Feeder::PushSecLog(const SecLog& log, std::string_view module) {
  impl_->seclog->Push(log, module);
  // Published also without clients: the recent alerts are kept for the
  // clients that ask for them. One record per publishing thread, refilled
  // for every event.
  thread_local ::feeder::Alert alert;
  thread_local std::string enforcer;
  {
    std::lock_guard lock(impl_->enforcer_mu);
    enforcer.assign(impl_->enforcer);
  }
  feeder::FillAlert(log, module, impl_->options.host, enforcer, alert);
  impl_->log_service.PublishAlert(alert);
}

std::uint64_t Feeder::DroppedAlerts() const { return impl_->log_service.DroppedAlerts(); }

void Feeder::UpdateEnforcer(std::string name) {
  std::lock_guard lock(impl_->enforcer_mu);
  impl_->enforcer = std::move(name);
  impl_->enforcer_set = true;
}

std::string Feeder::Enforcer() const {
  std::lock_guard lock(impl_->enforcer_mu);
  return impl_->enforcer;
}

std::string Feeder::Port() const { return impl_->port; }

std::uint16_t Feeder::TcpPort() const { return impl_->tcp_port; }

bool Feeder::WrotePortFile() const { return impl_->wrote_port_file; }

}  // namespace vexa
