// Security log throughput: the JSON line alone, and PushSecLog with file
// logging on (each line to standard output, here /dev/null, and to the
// rotating access-control file in a temporary directory). The file case must
// reach 200,000 lines per second on one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>

#include "feeder/feeder.h"
#include "log/runlog.h"
#include "types/seclog.h"

namespace {

namespace fs = std::filesystem;

// One fixed record feeds both benchmarks, so their figures can be set against each other: the
// first only formats it into a string, the second sends it through a feeder that formats and
// writes it. The second keeps all its files in a temporary directory and puts standard output back
// before the library prints its report.
vexa::SecLog TypicalRecord() {
  return vexa::SecLog{.Time = "2024-03-05 08:09:10.123456",
                      .LogType = "HostLog",
                      .Action = "Block",
                      .HostName = "web-frontend-01",
                      .Source = "/usr/bin/vim.basic",
                      .Path = "/opt/Vexa/conf/Vexa.yaml",
                      .Operation = "write",
                      .User = "root",
                      .PID = 123456,
                      .PPID = 123400,
                      .UID = 0,
                      .Severity = "5",
                      .Tags = {"access_control", "self-protect"},
                      .Message = "Access to a protected file was refused"};
}

void BM_SecLogJson(benchmark::State& state) {
  const vexa::SecLog record = TypicalRecord();
  std::string line;
  for (auto _ : state) {
    // AppendSecLogJson adds to the string, so without this the line would grow with every pass.
    // Clearing keeps the buffer in practice, so later passes measure formatting and not
    // allocation.
    line.clear();
    vexa::AppendSecLogJson(record, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  // The size of the last line stands for all of them, since every pass formats the same record.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SecLogJson);

// PushSecLog is called directly from the benchmark's own thread, with no queue in between.
void BM_PushSecLogToFile(benchmark::State& state) {
  std::string templ = (fs::temp_directory_path() / "vexa-seclog-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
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

  // Standard output goes to /dev/null while measuring (the report comes after).
  const int saved = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);

  const vexa::SecLog record = TypicalRecord();
  for (auto _ : state) feeder->PushSecLog(record, "access_control");

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // This benchmark does not ask for real time, so the library divides by the CPU time of the
  // thread that runs the loop; that fits a goal stated for one core.
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());
  // The feeder is shut down and released before the directory that holds its logs is removed.
  feeder->DestroyFeeder();
  feeder.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_PushSecLogToFile)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
