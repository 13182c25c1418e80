// vexa-ktest: the kernel test driver. Built on the agent's own loader, it
// loads and attaches the kernel programs, writes the maps from a rule file,
// and logs every ring-buffer record as one line.
//
//   vexa-ktest daemon [--no-file-protect] [--ransomware] [--no-seed]
//                     [--rules FILE] [--events FILE] [--ready FILE] [--paused]
//                     [--pin-root DIR] [--without-file-open]
//       Loads, seeds proc_pool from /proc, applies FILE, writes the ready file
//       ("ready", then "attached NAME..." and "failed NAME..." lines) and logs
//       records to the events file until SIGTERM or SIGINT, then tears down
//       and exits 0 when teardown succeeded. Before the teardown it reports
//       the ring buffers' lost records ("drops file=N ransomware=M").
//       SIGHUP re-reads FILE and applies it (objects missing from it are
//       removed), then rewrites the ready file with "applied N" first.
//       SIGUSR1 stops reading the ring buffers, SIGUSR2 resumes.
//       SIGRTMIN (34 with glibc) detaches every program, as on a kernel
//       without the agent, and writes "detached" into the ready file;
//       SIGRTMIN+1 attaches them again in their first order and writes
//       "reattached" and the attached/failed lines. The loaded programs and
//       maps stay, so a benchmark can compare both states many times
//       without loading again.
//       --without-file-open leaves the open hook as the loader does when
//       file_open cannot be attached: file_open detached, handle_open attached.
//       Reports of the loader go to standard error as "LEVEL text".
//   vexa-ktest progs      loaded BPF programs: "prog ID NAME"
//   vexa-ktest links      BPF links: "link ID PROG_NAME"
//   vexa-ktest proc PID   the proc_pool entry of PID in the loaded file object
//
// An event line: "module=M op=E decision=D pid=P ppid=Q uid=U comm=C
// source=S path=O" (path last).
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bpf/vexa_records.h"
#include "enforcer/bpflsm/bpf_enforcer.h"
#include "enforcer/bpflsm/ring_reader.h"
#include "module/processtree/process_tree.h"
#include "rules_file.h"

namespace vexa::ktest {
namespace {

using bpflsm::BPFEnforcer;

class StderrReporter final : public Reporter {
 public:
  void Report(runlog::Level level, std::string_view text) override {
    static constexpr const char* kWords[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    std::string line = fmt::format("{} {}\n", kWords[static_cast<int>(level)], text);
    (void)!::write(2, line.data(), line.size());
  }
};

std::string DecisionWord(uint32_t decision) {
  switch (decision) {
    case VEXA_DECISION_BLOCK: return "block";
    case VEXA_DECISION_MONITOR: return "monitor";
    case VEXA_DECISION_KILL: return "kill";
    default: return fmt::format("unknown({})", decision);
  }
}

class EventLog {
 public:
  explicit EventLog(const std::string& path) : file_(path.empty() ? stdout : std::fopen(path.c_str(), "a")) {}
  ~EventLog() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  }
  bool Ok() const { return file_ != nullptr; }
  void Write(std::span<const uint8_t> record) {
    bpflsm::Events e{};
    std::memcpy(&e, record.data(), std::min(record.size(), sizeof(e)));
    std::string_view comm(e.Comm, strnlen(e.Comm, sizeof(e.Comm)));
    std::lock_guard lock(mutex_);
    fmt::print(file_, "module={} op={} decision={} pid={} ppid={} uid={} comm={} source={} path={}{}\n", e.ModuleID,
               e.EventID, DecisionWord(e.Decision), e.PID, e.PPID, e.UID, comm, bpflsm::KeyText(e.Source),
               bpflsm::KeyText(e.Path), record.size() == sizeof(e) ? "" : fmt::format(" size={}", record.size()));
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex mutex_;
};

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  if (path.empty()) return true;
  std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Writes the whole rule file into the maps; answers the number of entries.
Result<int> Apply(BPFEnforcer& be, const RuleFile& rules, std::set<std::string>& installed) {
  int count = 0;
  std::unique_lock lock(be.FileProtectMapLock);
  if (!rules.objects.empty() && !be.RuleMapsReady()) return Fail("vexa_hips does not exist");
  std::set<std::string> now;
  for (const auto& [object, subjects] : rules.objects) {
    // A new inner map is filled first and then swapped in whole.
    auto inner = be.NewInnerMap();
    if (!inner) return Fail("error creating inner map:" + inner.error().message);
    const auto key = bpflsm::ObjectKey(object);
    for (const auto& [subject, value] : subjects) {
      if (auto w = be.WriteSubject(key, inner->get(), bpflsm::MakePathKey(subject), value); !w) {
        return Fail("update subject to inner map:  " + w.error().message);
      }
      ++count;
    }
    if (auto in = be.InstallInnerMap(key, std::move(*inner)); !in) {
      return Fail("error adding object to outer map: " + in.error().message);
    }
    now.insert(object);
  }
  for (const auto& old : installed) {
    if (!now.contains(old)) (void)be.RemoveObject(bpflsm::ObjectKey(old));
  }
  installed = std::move(now);

  if (!rules.procs.empty()) {
    if (be.ProcPoolFd() < 0) return Fail("proc_pool does not exist");
    for (const auto& [pid, value] : rules.procs) {
      if (auto u = bpflsm::MapUpdate(be.ProcPoolFd(), &pid, &value); !u) return Fail("proc_pool: " + u.error().message);
      ++count;
    }
  }

  bool ransom = !rules.ransom.empty() || !rules.baits.empty() || rules.createSecondsAgo;
  if (ransom && be.WcDecoyFd() < 0) return Fail("the ransomware object is not loaded");
  if (ransom) {
    // The decoy and bait names' filter bits first, as the agent sets them:
    // the kernel looks up only names whose bit is set.
    std::vector<std::string> names;
    for (const auto& e : rules.ransom) {
      if (e.map == "wc_decoy" && bpflsm::KeyText(e.key.Type) == DIV_FILE_NAME) {
        names.emplace_back(bpflsm::KeyText(e.key.Path));
      }
    }
    std::vector<std::string> baits;
    for (const auto& [slot, name] : rules.baits) baits.emplace_back(bpflsm::KeyText(name.Path));
    if (auto f = bpflsm::AddNameFilterBits(be.WcNameFilterFd(), names, baits); !f) {
      return Fail("wc_name_filter: " + f.error().message);
    }
    // Write the wanted entries, then delete the others.
    for (const char* name : {"wc_decoy", "white_app_ransom"}) {
      int fd = std::string_view(name) == "wc_decoy" ? be.WcDecoyFd() : be.WhiteAppRansomFd();
      std::vector<bpflsm::RansomKey> wanted;
      for (const auto& e : rules.ransom) {
        if (e.map != name) continue;
        if (auto u = bpflsm::MapUpdate(fd, &e.key, &e.value); !u) return Fail(fmt::format("{}: {}", name, u.error().message));
        wanted.push_back(e.key);
        ++count;
      }
      bpflsm::RansomKey key{}, next{};
      std::vector<bpflsm::RansomKey> stale;
      for (bool first = true;; first = false) {
        auto more = bpflsm::MapNextKey(fd, first ? nullptr : &key, &next);
        if (!more || !*more) break;
        key = next;
        bool keep = false;
        for (const auto& w : wanted) keep = keep || std::memcmp(&w, &key, sizeof(key)) == 0;
        if (!keep) stale.push_back(key);
      }
      for (const auto& k : stale) (void)bpflsm::MapDelete(fd, &k);
    }
    for (const auto& [slot, name] : rules.baits) {
      if (auto u = bpflsm::MapUpdate(be.RansomBaitNameFd(), &slot, &name); !u) return Fail("bait: " + u.error().message);
      ++count;
    }
    if (rules.createSecondsAgo) {
      uint32_t key = 1;
      uint64_t ago = static_cast<uint64_t>(*rules.createSecondsAgo * 1e9);
      uint64_t now_ns = MonotonicNs();
      uint64_t when = now_ns > ago ? now_ns - ago : 0;
      if (auto u = bpflsm::MapUpdate(be.RansomFileCreateFd(), &key, &when); !u) {
        return Fail("ransom_file_create: " + u.error().message);
      }
      ++count;
    }
  }
  return count;
}

struct DaemonArgs {
  bpflsm::BPFEnforcerOptions options{true, false};
  bool seed = true;
  bool paused = false;
  bool withoutFileOpen = false;
  std::string rules, events, ready;
  std::string pinRoot = paths::kBpfPinRoot;
};

std::string ReadyText(const BPFEnforcer& be, const std::string& first) {
  std::string attached = "attached", failed = "failed";
  for (const auto& [name, link] : be.Probes) (link ? attached : failed) += " " + name;
  return fmt::format("{}{}\n{}\n", first.empty() ? "" : first + "\n", attached, failed);
}

// "drops file=N ransomware=M": the records each object's ring buffer could
// not take, summed over the processors ("-" for an object not loaded).
std::string DropsText(const BPFEnforcer& be) {
  auto count = [](int fd) -> std::string {
    if (fd < 0) return "-";
    auto sum = bpflsm::SumPerCpuCounter(fd);
    return sum ? std::to_string(*sum) : "error " + sum.error().message;
  };
  return fmt::format("drops file={} ransomware={}", count(be.RbFileDropsFd()), count(be.RbRansomwareDropsFd()));
}

// The loaded program with kernel id `id`, or null.
bpf_program* ProgramById(const BPFEnforcer& be, uint32_t id) {
  for (const auto* object : {&be.ObjFile, &be.ObjRansomWare, &be.ObjMonitor}) {
    if (!object->Loaded()) continue;
    bpf_program* prog = nullptr;
    bpf_object__for_each_program(prog, object->Object()) {
      bpf_prog_info info{};
      uint32_t len = sizeof(info);
      int fd = bpf_program__fd(prog);
      if (fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && info.id == id) return prog;
    }
  }
  return nullptr;
}

// The programs of every live attachment, in the order they were attached.
// Link ids rise with every attachment, so they give that order.
struct Attachment {
  uint32_t linkId;
  std::string name;
  bpf_program* prog;
};

Result<std::vector<Attachment>> Detach(BPFEnforcer& be) {
  std::vector<Attachment> order;
  for (auto& [name, link] : be.Probes) {
    if (!link) continue;
    bpf_link_info info{};
    uint32_t len = sizeof(info);
    if (bpf_obj_get_info_by_fd(bpf_link__fd(link.get()), &info, &len) != 0)
      return Fail(fmt::format("link of {}: {}", name, std::strerror(errno)));
    bpf_program* prog = ProgramById(be, info.prog_id);
    if (prog == nullptr) return Fail(fmt::format("program of {} not found", name));
    order.push_back({info.id, name, prog});
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.linkId < b.linkId; });
  for (const auto& a : order) be.Probes[a.name].reset();
  return order;
}

void Reattach(BPFEnforcer& be, const std::vector<Attachment>& order) {
  // Every program's section names its hook, so libbpf attaches each by it.
  for (const auto& a : order) be.Probes[a.name] = bpflsm::Link(bpf_program__attach(a.prog));
}

int Daemon(const DaemonArgs& args) {
  const int sigDetach = SIGRTMIN, sigReattach = SIGRTMIN + 1;
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, sigDetach, sigReattach}) sigaddset(&mask, s);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("signalfd");
    return 1;
  }

  StderrReporter reporter;
  auto be = bpflsm::NewBPFEnforcer(args.pinRoot, reporter, args.options);
  if (!be) return 1;
  if (args.withoutFileOpen) {
    be->Probes.erase("file_open");
    bpf_program* alone = be->ObjFile.Program("handle_open");
    be->Probes["handle_open"] = bpflsm::Link(alone != nullptr ? bpf_program__attach(alone) : nullptr);
  }
  if (args.seed) processtree::GetProcPidInfo(*be);
  auto procReader = processtree::ReceiveProcessEvent(*be, reporter);

  EventLog events(args.events);
  if (!events.Ok()) {
    std::perror(args.events.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<bpflsm::RingReader>> readers;
  for (int fd : {be->RbFileFd(), be->RbRansomwareFd()}) {
    if (fd < 0) continue;
    auto reader = bpflsm::RingReader::Open(fd, [&events](std::span<const uint8_t> r) { events.Write(r); });
    if (!reader) {
      reporter.Errf("ring buffer reader: {}", reader.error().message);
      return 1;
    }
    readers.push_back(std::move(*reader));
  }
  auto startReading = [&] {
    for (auto& r : readers) r->Start();
  };
  auto stopReading = [&] {
    for (auto& r : readers) r->Stop();
  };
  if (!args.paused) startReading();

  std::set<std::string> installed;
  auto applyFile = [&]() -> std::string {
    if (args.rules.empty()) return "applied 0";
    auto rules = ParseRuleFile(args.rules);
    if (!rules) return "error " + rules.error().message;
    auto applied = Apply(*be, *rules, installed);
    if (!applied) return "error " + applied.error().message;
    return fmt::format("applied {}", *applied);
  };
  std::string result = applyFile();
  if (result.starts_with("error")) reporter.Err(result);
  WriteFileAtomically(args.ready, ReadyText(*be, "ready\n" + result));

  std::vector<Attachment> detached;
  for (;;) {
    signalfd_siginfo si{};
    if (::read(sfd, &si, sizeof(si)) != sizeof(si)) continue;
    const int signo = static_cast<int>(si.ssi_signo);
    if (signo == sigDetach) {
      if (detached.empty()) {
        auto order = Detach(*be);
        if (!order) {
          reporter.Err(order.error().message);
          WriteFileAtomically(args.ready, "error " + order.error().message + "\n");
          continue;
        }
        detached = std::move(*order);
      }
      WriteFileAtomically(args.ready, "detached\n");
    } else if (signo == sigReattach) {
      Reattach(*be, detached);
      detached.clear();
      WriteFileAtomically(args.ready, ReadyText(*be, "reattached"));
    } else if (si.ssi_signo == SIGHUP) {
      result = applyFile();
      if (result.starts_with("error")) reporter.Err(result);
      WriteFileAtomically(args.ready, ReadyText(*be, result));
    } else if (si.ssi_signo == SIGUSR1) {
      stopReading();
    } else if (si.ssi_signo == SIGUSR2) {
      startReading();
    } else {
      break;
    }
  }
  stopReading();
  for (auto& r : readers) (void)r->Drain();
  readers.clear();
  reporter.Print(DropsText(*be));
  procReader.reset();
  auto destroyed = be->DestroyBPFEnforcer();
  if (!destroyed) {
    reporter.Err(destroyed.error().message);
    return 1;
  }
  reporter.Print("destroyed");
  return 0;
}

template <class Fn>
void ForEachProgram(Fn&& fn) {
  uint32_t id = 0;
  while (bpf_prog_get_next_id(id, &id) == 0) {
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t len = sizeof(info);
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) fn(id, info);
    ::close(fd);
  }
}

int Progs() {
  ForEachProgram([](uint32_t id, const bpf_prog_info& info) { fmt::print("prog {} {}\n", id, info.name); });
  return 0;
}

int Links() {
  uint32_t id = 0;
  while (bpf_link_get_next_id(id, &id) == 0) {
    int fd = bpf_link_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_link_info info{};
    uint32_t len = sizeof(info);
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
      std::string name = "?";
      ForEachProgram([&](uint32_t pid, const bpf_prog_info& p) {
        if (pid == info.prog_id) name = p.name;
      });
      fmt::print("link {} {}\n", id, name);
    }
    ::close(fd);
  }
  return 0;
}

int Proc(int32_t pid) {
  // The newest proc_pool (ids grow), should an earlier run's map linger.
  int found = -1;
  uint32_t id = 0;
  while (bpf_map_get_next_id(id, &id) == 0) {
    int fd = bpf_map_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_map_info info{};
    uint32_t len = sizeof(info);
    bool match = bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string_view(info.name) == "proc_pool" &&
                 info.value_size == sizeof(bpflsm::ProcessTreeValue);
    if (match) std::swap(found, fd);
    if (fd >= 0) ::close(fd);
  }
  if (found < 0) {
    fmt::print("no proc_pool\n");
    return 2;
  }
  bpflsm::UniqueFd map(found);
  bpflsm::ProcessTreeValue v{};
  auto present = bpflsm::MapLookup(map.get(), &pid, &v);
  if (!present || !*present) {
    fmt::print("absent\n");
    return 1;
  }
  fmt::print("ppid={} version={} trust={} fileauth={} gen={} path={} trust_path={}\n", v.Ppid, v.Version, v.IsTrust,
             v.Fileauth, v.TrustGen, bpflsm::KeyText(v.PidPath), bpflsm::KeyText(v.TrustPath));
  return 0;
}

int Usage() {
  std::fputs(
      "usage: vexa-ktest daemon [--no-file-protect] [--ransomware] [--no-seed] [--paused]\n"
      "                         [--rules FILE] [--events FILE] [--ready FILE] [--pin-root DIR]\n"
      "                         [--without-file-open]\n"
      "       vexa-ktest progs | links | proc PID\n",
      stderr);
  return 2;
}

}  // namespace
}  // namespace vexa::ktest

int main(int argc, char** argv) {
  using namespace vexa::ktest;
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "progs") return Progs();
  if (command == "links") return Links();
  if (command == "proc" && argc == 3) return Proc(std::atoi(argv[2]));
  if (command != "daemon") return Usage();

  DaemonArgs args;
  static const option kOptions[] = {
      {"no-file-protect", no_argument, nullptr, 'n'}, {"ransomware", no_argument, nullptr, 'r'},
      {"no-seed", no_argument, nullptr, 's'},         {"paused", no_argument, nullptr, 'p'},
      {"rules", required_argument, nullptr, 'R'},     {"events", required_argument, nullptr, 'E'},
      {"ready", required_argument, nullptr, 'Y'},     {"pin-root", required_argument, nullptr, 'P'},
      {"without-file-open", no_argument, nullptr, 'O'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 2;
  for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'n': args.options.EnableFileProtect = false; break;
      case 'r': args.options.EnableRansomWareProtect = true; break;
      case 's': args.seed = false; break;
      case 'p': args.paused = true; break;
      case 'R': args.rules = optarg; break;
      case 'E': args.events = optarg; break;
      case 'Y': args.ready = optarg; break;
      case 'P': args.pinRoot = optarg; break;
      case 'O': args.withoutFileOpen = true; break;
      default: return Usage();
    }
  }
  return Daemon(args);
}
