// Alert-stream throughput: security events pushed at a fixed rate through
// PushSecLog to real gRPC watchers over loopback, each a process of its own
// (as collectors are) on its own connection.
// Goals: 100,000 events per second to one watcher, 50,000 per second to each
// of ten, and every event either delivered or reported to its watcher as
// missed. Prints one line per case and the ratio of the delivered rate to
// the goal; exits 1 when a goal or the accounting fails.
//
//   alert_stream_bench [seconds per case, default 3]
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "feeder/feeder.h"
#include "log/runlog.h"
#include "morvane.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A watcher in a process of its own, as a collector would be: it reads the
// stream and reports its counts through a pipe when asked.
class Watcher {
 public:
  Watcher(const std::string& target, int n) {
    int ask[2], answer[2];
    if (::pipe(ask) != 0 || ::pipe(answer) != 0) std::abort();
    // A new program image: gRPC must not be used in a forked copy of this process.
    const std::string n_text = std::to_string(n), ask_text = std::to_string(ask[0]),
                      answer_text = std::to_string(answer[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(answer[0]);
      ::execl("/proc/self/exe", "alert_stream_bench", "--watch", target.c_str(), n_text.c_str(), ask_text.c_str(),
              answer_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
  }
  ~Watcher() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(ask_);
    ::close(answer_);
  }
  struct Counts {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
  };
  Counts Get() const {
    char c = 'q';
    Counts counts;
    if (::write(ask_, &c, 1) != 1 || ::read(answer_, &counts, sizeof counts) != sizeof counts) std::abort();
    return counts;
  }
  std::uint64_t Accounted() const {
    const Counts c = Get();
    return c.received + c.missed;
  }

 // The watcher process's whole life.
  static void Run(const std::string& target, int n, int ask, int answer) {
    grpc::ChannelArguments args;
    args.SetInt("vexa.bench.channel", n);
    auto stub = ::feeder::LogService::NewStub(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    ::feeder::RequestMessage request;
    request.set_filter("all");
    auto reader = stub->WatchAlerts(&context, request);
    std::atomic<std::uint64_t> received{0}, missed{0};
    std::thread answering([&] {
      char c;
      while (::read(ask, &c, 1) == 1) {
        Counts counts{received.load(), missed.load()};
        if (::write(answer, &counts, sizeof counts) != sizeof counts) break;
      }
      ::_exit(0);
    });
    ::feeder::Alert a;
    while (reader->Read(&a)) {
      if (a.type() == "Missed") {
        missed.fetch_add(std::stoull(a.data()), std::memory_order_relaxed);
      } else {
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
    answering.join();
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1;
  int answer_ = -1;
};

vexa::SecLog Event() {
  vexa::SecLog log;
  log.Time = "2024-03-05 08:09:10";
  log.Action = "Block";
  log.Source = "/usr/bin/vim.basic";
  log.Path = "/etc/shadow";
  log.Operation = "write";
  log.User = "alice";
  log.PID = 123456;
  log.PPID = 123400;
  log.UID = 1000;
  log.PolicyName = "protect-shadow";
  return log;
}

// One case: `watchers` clients, `rate` events per second for `seconds`.
bool RunCase(vexa::Feeder& feeder, const std::string& target, int watchers, double rate, double seconds) {
  std::vector<std::unique_ptr<Watcher>> clients;
  for (int i = 0; i < watchers; ++i) clients.push_back(std::make_unique<Watcher>(target, i));
  // Publishing starts once every watcher is registered: a first event then
  // reaches each of them.
  const auto ready_by = Clock::now() + 10s;
  vexa::SecLog probe = Event();
  probe.Path = "/probe";
  while (Clock::now() < ready_by) {
    feeder.PushSecLog(probe, "access_control");
    bool all = true;
    for (auto& c : clients) all = all && c->Accounted() > 0;
    if (all) break;
    std::this_thread::sleep_for(5ms);
  }
  std::vector<std::uint64_t> base;
  for (auto& c : clients) {
    std::this_thread::sleep_for(50ms);
    base.push_back(c->Accounted());
  }

  const auto total = static_cast<std::uint64_t>(rate * seconds);
  vexa::SecLog log = Event();
  const auto start = Clock::now();
  constexpr std::uint64_t kBatch = 100;  // paced in batches of this many
  for (std::uint64_t sent = 0; sent < total;) {
    for (std::uint64_t i = 0; i < kBatch && sent < total; ++i, ++sent) feeder.PushSecLog(log, "access_control");
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(static_cast<double>(sent) / rate)));
  }
  const double publish_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Every watcher accounts for every event: delivered, or reported missed.
  const auto until = Clock::now() + 30s;
  bool accounted = false;
  while (!accounted && Clock::now() < until) {
    accounted = true;
    for (std::size_t i = 0; i < clients.size(); ++i) accounted = accounted && clients[i]->Accounted() - base[i] >= total;
    if (!accounted) std::this_thread::sleep_for(10ms);
  }
  const double deliver_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  std::uint64_t worst = total;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto counts = clients[i]->Get();
    const std::uint64_t got = counts.received;
    received += got;
    missed += counts.missed;
    worst = std::min<std::uint64_t>(worst, got - std::min<std::uint64_t>(got, base[i]));
  }
  const double delivered_rate = static_cast<double>(worst) / deliver_seconds;
  const bool goal = accounted && missed == 0 && delivered_rate >= 0.95 * rate;
  std::printf("%2d watcher(s), %6.0f events/s for %.1f s: published at %.0f/s; slowest watcher %.0f/s; "
              "missed %llu (reported), accounted %s; ratio %.2f%s\n",
              watchers, rate, seconds, static_cast<double>(total) / publish_seconds, delivered_rate,
              static_cast<unsigned long long>(missed), accounted ? "yes" : "NO", delivered_rate / rate,
              goal ? "" : "  BELOW GOAL");
  return goal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--watch") {
    Watcher::Run(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string dir = std::filesystem::temp_directory_path() / "vexa-alert-bench";
  std::filesystem::create_directories(dir);
  (void)vexa::runlog::Setup({.threshold = vexa::runlog::Level::Warn, .file = dir + "/run.log", .to_stdout = false});

  vexa::Node node;
  node.NodeIP = "127.0.0.1";
  std::shared_mutex node_lock;
  vexa::FeederOptions options;
  options.grpc_port = "0";
  options.port_file = dir + "/Vexa.pid";
  options.bind_address = "127.0.0.1";
  options.host = "bench";
  auto feeder = vexa::Feeder::NewFeeder(node, node_lock, std::move(options));
  if (!feeder) {
    std::fprintf(stderr, "the feeder could not be created\n");
    return 1;
  }
  std::thread server([&] { feeder->ServeLogFeeds(); });
  const std::string target = "127.0.0.1" + feeder->Port();

  bool ok = RunCase(*feeder, target, 1, 100000, seconds);
  ok = RunCase(*feeder, target, 10, 50000, seconds) && ok;

  feeder->DestroyFeeder();
  server.join();
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
