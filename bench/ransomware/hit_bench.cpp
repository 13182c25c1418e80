// The decoy-hit reader on this host: records through the queue and the
// writer into a sink that keeps nothing (the reader's own cost), and into
// the feeder with file logging on (each line to standard output, here
// /dev/null, and to the ransomware log in a temporary directory). The
// whole-agent storm in the test machine is ./run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bpf/vexa_records.h"
#include "feeder/feeder.h"
#include "log/runlog.h"
#include "module/ransomware/ransomware.h"

namespace {

namespace fs = std::filesystem;

// Both benchmarks prepare a temporary directory and a sink, then share RunHits, which starts a
// ransomware module's reader and feeds it copies of one fixed record. They differ in where the
// lines end up: NullSink only touches the path so that the compiler keeps the call, while the
// feeder writes each line out. The module lives inside RunHits, so it is gone before its caller
// tears down the sink and the directory.
class NullSink final : public vexa::SecLogSink {
 public:
  void PushSecLog(const vexa::SecLog& log, std::string_view) override { benchmark::DoNotOptimize(log.Path.data()); }
};

std::vector<uint8_t> HitRecord() {
  vexa::bpflsm::Events event;
  event.PID = 4242;
  event.PPID = 1;
  event.EventID = 2;
  event.Decision = VEXA_DECISION_BLOCK;
  vexa::bpflsm::CopyText(event.Path, "/home/alice/Documents/.00v7q2k9m4.docx");
  vexa::bpflsm::CopyText(event.Source, "/usr/local/bin/encryptor");
  std::vector<uint8_t> bytes(sizeof(event));
  std::memcpy(bytes.data(), &event, sizeof(event));
  return bytes;
}

// The path is copied out of templ, which mkdtemp filled in place.
fs::path TempDir() {
  std::string templ = (fs::temp_directory_path() / "vexa-hit-bench-XXXXXX").string();
  return ::mkdtemp(templ.data());
}

// Root and Dmidecode both point into dir, so the module works on an empty tree and not on the
// host's own files; nothing creates the file "none" here. The sink and the reporter must outlive
// the call.
void RunHits(benchmark::State& state, vexa::SecLogSink& sink, vexa::Reporter& reporter, const fs::path& dir) {
  fs::create_directories(dir / "home");
  vexa::RansomwareModule module(reporter, {.Root = dir.string(), .Dmidecode = (dir / "none").string()});
  if (!module.StartReader(-1, -1, -1, reporter, sink)) {
    state.SkipWithError("the reader did not start");
    return;
  }
  const std::vector<uint8_t> record = HitRecord();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) module.Reader()->Enqueue(record);
    // Waiting inside the loop makes each pass cover the writing of its 1,000 records, not just the
    // queueing.
    module.Reader()->WaitIdle();
  }
  // One pass is 1,000 lines: 50 passes in 2 seconds report 25,000 lines per second.
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  module.StopReceiveLog();
}

void BM_HitsToNullSink(benchmark::State& state) {
  const fs::path dir = TempDir();
  (void)vexa::runlog::Setup({.file = (dir / "run.log").string(), .to_stdout = false});
  NullSink sink;
  vexa::RunLogReporter reporter;
  RunHits(state, sink, reporter, dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_HitsToNullSink)->MinTime(2.0)->UseRealTime();

void BM_HitsToFeederFiles(benchmark::State& state) {
  const fs::path dir = TempDir();
  (void)vexa::runlog::Setup({.file = (dir / "run.log").string(), .to_stdout = false});
  vexa::FeederOptions options;
  options.grpc_port = "0";
  options.log_path = "files";
  options.port_file = (dir / "Vexa.pid").string();
  options.access_control_log = (dir / "access_control.log").string();
  options.ransom_log = (dir / "ransom_detection.log").string();
  options.destroy_pause = std::chrono::milliseconds(0);
  vexa::Node node;
  std::shared_mutex node_lock;
  auto feeder = vexa::Feeder::NewFeeder(node, node_lock, options);
  if (!feeder) {
    state.SkipWithError("the feeder could not be created");
    return;
  }
  // Saved before the redirection, and restored after RunHits for the benchmark's report.
  const int saved = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
  // The feeder serves as both sink and reporter here.
  RunHits(state, *feeder, *feeder, dir);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  feeder->DestroyFeeder();
  feeder.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_HitsToFeederFiles)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
