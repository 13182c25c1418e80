// Host policies on the host's real kernel maps and the file-protection
// event path:
// - BM_ApplyRules: a rule set of 250 objects with 4 subjects each applied to
//   empty maps (every object new), and BM_ApplyChangedRules the same set with
//   every object's subjects changed (every inner map rebuilt);
// - BM_RawMapWrites: the system calls those rules need at the least: 250
//   inner maps created, 1,250 entries written, the 250 objects put into the
//   outer map in one batch; the goal is at most twice this;
// - BM_EventsToLines: kernel event records through the reader to JSON lines
//   in the access-control log (standard output on /dev/null), with the
//   counters checked against the records sent; the goal is 100,000 a second.
// Needs root (BPF maps, a private BPF file system).
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "feeder/feeder.h"
#include "log/runlog.h"
#include "module/fileprotect/fileprotect.h"

namespace {

namespace fs = std::filesystem;
using namespace vexa;

// The rule benchmarks hand the output of Policy to a FileProtectModule, which fills a Maps, a set
// of BPF maps in a scratch directory of its own. The raw benchmark fills the same kind of Maps
// with direct library calls, so the gap between the two is the module's share of the cost. The
// event benchmark uses no Maps: it puts prepared records into the module's reader and compares the
// counters once the queue has drained. Failures go through SkipWithError, so a run that cannot
// create its maps shows up as an error and not as a time.
constexpr int kObjects = 250;
constexpr int kSubjects = 4;

// mkdtemp replaces the X characters in templ itself and returns a pointer into it; the returned
// path copies the text before templ goes away.
fs::path ScratchDir(std::string_view name) {
  std::string templ = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(templ.data());
}

// The static makes this happen once per process, however many Maps are created. The mount tree
// must be made private after the unshare: a new namespace can still share propagation with the old
// one, and the mounts made for a run would then show up on the host.
bool PrivateMounts() {
  static const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

// Two policies with different prefixes name the same objects but have no subject in common, which
// is what BM_ApplyChangedRules relies on.
VexaFileHostSecurityPolicy Policy(std::string_view subjectPrefix) {
  VexaFileHostSecurityPolicy p;
  p.Action = "Block";
  for (int i = 0; i < kObjects - 5; ++i) {  // with the five built-in objects: 250
    FilePathType entry;
    entry.Path = "/srv/bench/object-" + std::to_string(i);
    entry.Mode = "rw";
    // Runs for s = 0 to 2, so the prefix "/usr/bin/a-" lists /usr/bin/a-0, a-1 and a-2.
    for (int s = 0; s < kSubjects - 1; ++s) entry.FromSource.push_back({std::string(subjectPrefix) + std::to_string(s)});
    entry.Action = "Block";
    p.MatchPaths.push_back(std::move(entry));
  }
  return p;
}

// Owns one set of rule maps and the directory they are created in. The destructor works from the
// inside out: maps closed, mount detached, directory removed, since a directory that is still a
// mount point cannot be removed.
class Maps {
 public:
  Maps() : dir_(ScratchDir("vexa-policy-bench")) {}
  ~Maps() {
    (void)maps.CloseRuleMaps();
    ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Must succeed before the maps are used; without a private mount tree no map is created at all.
  bool Create() { return PrivateMounts() && maps.CreateRuleMaps(dir_.string()).has_value(); }
  bpflsm::RuleMaps maps;

 private:
  fs::path dir_;
};

void BM_ApplyRules(benchmark::State& state) {
  RunLogReporter reporter;
  FileProtectModule module(reporter, {.enableFileProtect = true});
  const std::vector<PolicyObject> policies = {Policy("/usr/bin/subject-")};
  std::unique_ptr<Maps> maps;
  for (auto _ : state) {
    state.PauseTiming();
    // The old set goes before the new one is made, so two sets never exist side by side. In the
    // first pass there is nothing to close.
    maps.reset();  // closing the last maps is not measured
    maps = std::make_unique<Maps>();
    if (!maps->Create()) {
      state.SkipWithError("cannot create the rule maps");
      return;
    }
    state.ResumeTiming();
    if (!module.UpdateRuleMaps(policies, maps->maps)) state.SkipWithError("the update failed");
  }
  // Counts objects, not policies, so the reported rate is objects per second: 10 passes count as
  // 2,500 items.
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_ApplyRules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyChangedRules(benchmark::State& state) {
  RunLogReporter reporter;
  FileProtectModule module(reporter, {.enableFileProtect = true});
  Maps maps;
  if (!maps.Create()) {
    state.SkipWithError("cannot create the rule maps");
    return;
  }
  const std::vector<PolicyObject> a = {Policy("/usr/bin/a-")};
  const std::vector<PolicyObject> b = {Policy("/usr/bin/b-")};
  (void)module.UpdateRuleMaps(a, maps.maps);
  // The maps already hold policy a, so the first timed pass must apply b; from then on the two
  // alternate. Applying the policy already in place would not change any subject.
  bool flip = false;
  for (auto _ : state) {
    if (!module.UpdateRuleMaps(flip ? a : b, maps.maps)) state.SkipWithError("the update failed");
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_ApplyChangedRules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawMapWrites(benchmark::State& state) {
  const bpflsm::MapShape inner = bpflsm::DefaultInnerMapShape();
  std::unique_ptr<Maps> maps;
  std::vector<UniqueFd> fds;
  for (auto _ : state) {
    state.PauseTiming();
    // Releases the inner maps of the last pass while the clock is stopped.
    fds.clear();
    maps.reset();
    maps = std::make_unique<Maps>();
    if (!maps->Create()) {
      state.SkipWithError("cannot create the rule maps");
      return;
    }
    std::vector<bpflsm::OuterKeyForFile> keys(kObjects);
    // One key more than kSubjects: 5 entries in each of 250 inner maps give the 1,250 writes.
    std::vector<bpflsm::PathKey> subjects(kSubjects + 1);
    for (int i = 0; i < kObjects; ++i) keys[i] = bpflsm::ObjectKey("/srv/bench/object-" + std::to_string(i));
    for (int s = 0; s <= kSubjects; ++s) subjects[s] = bpflsm::MakePathKey("/usr/bin/subject-" + std::to_string(s));
    std::vector<uint32_t> values;
    // Keeps the vector from growing, and moving its descriptors, while the clock runs.
    fds.reserve(kObjects);
    state.ResumeTiming();
    const bpflsm::InnerValue value{1, 1, 6};
    for (int i = 0; i < kObjects; ++i) {
      auto fd = bpflsm::CreateMap(inner);
      if (!fd) {
        state.SkipWithError("cannot create an inner map");
        return;
      }
      for (int s = 0; s <= kSubjects; ++s) (void)bpf_map_update_elem(fd->get(), subjects[s].data(), &value, BPF_ANY);
      // User space stores an inner map in an outer one by writing its descriptor number, which the
      // kernel resolves during the update. The descriptors therefore have to stay open until the
      // batch call is done, and fds holds them.
      values.push_back(static_cast<uint32_t>(fd->get()));
      fds.push_back(std::move(*fd));
    }
    // In and out: the kernel reads the number of elements here and writes back how many it
    // processed, so it has to be a variable set anew for each call.
    uint32_t count = kObjects;
    LIBBPF_OPTS(bpf_map_batch_opts, opts, .elem_flags = BPF_ANY);
    if (bpf_map_update_batch(maps->maps.OuterMapFd(), keys.data(), values.data(), &count, &opts) != 0) {
      state.SkipWithError("the batch update failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_RawMapWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sink that only counts, to see the reader's own cost.
class CountingSink final : public SecLogSink {
 public:
  void PushSecLog(const SecLog&, std::string_view) override { ++lines; }
  uint64_t lines = 0;
};

// The index varies the record: i = 3000 gives event 5 (3000 % 7 is 4), the monitor decision (3000
// % 3 is 0) and the path record-0.csv. Paths repeat after 1,000 records.
std::vector<uint8_t> EventRecord(int i) {
  bpflsm::Events event;
  event.PID = 4242;
  event.PPID = 1;
  event.UID = 0;
  event.EventID = 1 + i % 7;
  event.Decision = i % 3 ? VEXA_DECISION_BLOCK : VEXA_DECISION_MONITOR;
  bpflsm::CopyText(event.Path, "/srv/data/customers/record-" + std::to_string(i % 1000) + ".csv");
  bpflsm::CopyText(event.Source, "/usr/bin/python3.11");
  std::vector<uint8_t> bytes(sizeof(event));
  std::memcpy(bytes.data(), &event, sizeof(event));
  return bytes;
}

void BM_EventsToLines(benchmark::State& state) {
  // The argument selects the sink only; the feeder is created and standard output redirected in
  // both cases, so the setup is the same.
  const bool toFile = state.range(0) != 0;
  const fs::path dir = ScratchDir("vexa-events-bench");
  (void)runlog::Setup({.file = (dir / "run.log").string(), .to_stdout = false});
  FeederOptions options;
  options.grpc_port = "0";
  options.log_path = "files";
  options.port_file = (dir / "Vexa.pid").string();
  options.access_control_log = (dir / "access_control.log").string();
  options.ransom_log = (dir / "ransom_detection.log").string();
  options.destroy_pause = std::chrono::milliseconds(0);
  // Large files, so that rotation keeps every line for the count.
  options.seclog_rotation.max_bytes = std::size_t{4} << 30;
  Node node;
  std::shared_mutex nodeLock;
  auto feeder = Feeder::NewFeeder(node, nodeLock, options);
  if (!feeder) {
    state.SkipWithError("the feeder could not be created");
    return;
  }
  // Keeps the real standard output reachable, so that it can be put back before the results are
  // printed.
  const int saved = ::dup(STDOUT_FILENO);
  const int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(nullFd, STDOUT_FILENO);
  ::close(nullFd);

  std::vector<std::vector<uint8_t>> records;
  // Built ahead, so that the timed loop only enqueues; each pass sends all 4,096.
  for (int i = 0; i < 4096; ++i) records.push_back(EventRecord(i));
  RunLogReporter reporter;
  CountingSink counting;
  FileProtectModule module(reporter, {});
  // The cast gives both arms of the conditional a common type; Feeder and CountingSink are
  // otherwise unrelated classes.
  if (!module.StartReader(-1, -1, reporter, toFile ? static_cast<SecLogSink&>(*feeder) : counting)) {
    state.SkipWithError("the reader could not start");
    return;
  }
  uint64_t sent = 0;
  for (auto _ : state) {
    for (const auto& r : records) module.Reader()->Enqueue(r);
    sent += records.size();
  }
  // Records may still be queued when the loop ends; the counters can equal sent only after the
  // queue is empty.
  module.WaitIdle();
  const EventCounts counts = module.Counts();
  module.StopReceiveLog();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  if (counts.Read != sent || counts.Written != sent || counts.Dropped() != 0) {
    state.SkipWithError("the counters do not match the records sent");
  }
  if (toFile) {
    feeder->DestroyFeeder();
    // Rotation may have moved older lines to backups; they count too.
    uint64_t lines = 0;
    // The prefix takes in the current log and its backups and leaves out run.log and the
    // ransomware log in the same directory.
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("access_control")) {
        std::ifstream backup(e.path());
        for (std::string line; std::getline(backup, line);) ++lines;
      }
    }
    state.counters["lines_in_files"] = static_cast<double>(lines);
    if (lines != sent) {
      state.SkipWithError(("the log files hold " + std::to_string(lines) + " lines for " + std::to_string(sent) +
                           " records").c_str());
    }
  }
  state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  // The feeder's logs and port file are in dir, so the feeder goes first.
  feeder.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_EventsToLines)->Arg(0)->Arg(1)->ArgName("to_file")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
