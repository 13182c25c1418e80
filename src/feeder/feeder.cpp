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

#include "feeder/listener.h"
#include "feeder/log_service.h"
#include "feeder/seclog_output.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "log/runlog.h"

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

}  // namespace

struct Feeder::Impl {
  Impl(const Node& node_ref, FeederOptions opts)
      : node(node_ref), options(std::move(opts)), log_service(options.new_client_id) {}

  const Node& node;
  FeederOptions options;
  std::string port;  // ":" + port; fixed once NewFeeder returns
  bool wrote_port_file = false;

  mutable std::mutex enforcer_mu;
  std::string enforcer = "eBPF Monitor";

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
  bool serve_started = false;
  bool in_accept = false;
  bool serving = false;

  std::atomic<bool> destroyed{false};

  void Stop(std::chrono::milliseconds pause);
};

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

  const int attempts = std::max(opts.listen_attempts, 1);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto listener = feeder::Listener::Listen(opts.grpc_port);
    if (listener) {
      impl->listener = std::move(*listener);
      break;
    }
    runlog::Warnf("Failed to listen a port ({}, {})", impl->port, listener.error().message);
    if (attempt == attempts) return nullptr;
    std::this_thread::sleep_for(opts.listen_pause);
  }

  if (opts.grpc_port == "0") {
    if (!WritePortFile(opts.port_file, impl->listener->port())) return nullptr;
    impl->wrote_port_file = true;
    impl->port = fmt::format(":{}", impl->listener->port());
  }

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
    if (d.serve_started || !d.listener) return;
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

  // The server has no port of its own: it serves the connections accepted on our listener.
  std::unique_ptr<grpc::Server> server = builder->BuildAndStart();
  builder.reset();
  if (!server) {
    runlog::Err("Failed to start the gRPC server");
    leave_listener();
  } else {
    for (;;) {
      auto accepted = d.listener->Accept();
      if (accepted.fd >= 0) {
        grpc::AddInsecureChannelFromFd(server.get(), accepted.fd);
        continue;
      }
      if (!accepted.stopped) {
        // Nothing serves the port from here on: close it, so that clients
        // are refused at once instead of waiting on a port nobody answers.
        runlog::Errf("Failed to accept gRPC connections, closing the port: {}", accepted.error);
        std::lock_guard lock(d.serve_mu);
        (void)d.listener->Close();
      }
      break;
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

void Feeder::Impl::Stop(std::chrono::milliseconds pause) {
  log_service.StopStreams();
  if (pause.count() > 0) std::this_thread::sleep_for(pause);

  std::unique_lock lock(serve_mu);
  builder.reset();  // nothing more can be registered or served
  reflection = nullptr;
  if (listener) {
    listener->Wake();
    serve_cv.wait(lock, [this] { return !in_accept; });
    if (listener->Close() != 0) runlog::Err(std::strerror(errno));
    listener.reset();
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

void Feeder::PushSecLog(const SecLog& log, std::string_view module) { impl_->seclog->Push(log, module); }

void Feeder::UpdateEnforcer(std::string name) {
  std::lock_guard lock(impl_->enforcer_mu);
  impl_->enforcer = std::move(name);
}

std::string Feeder::Enforcer() const {
  std::lock_guard lock(impl_->enforcer_mu);
  return impl_->enforcer;
}

std::string Feeder::Port() const { return impl_->port; }

bool Feeder::WrotePortFile() const { return impl_->wrote_port_file; }

}  // namespace vexa
