#include "core/morvane.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fmt/format.h>

#include <functional>

#include "common/common.h"
#include "common/paths.h"
#include "config/config.h"
#include "core/host_facts.h"
#include "core/service_notify.h"
#include "core/instance.h"
#include "log/runlog.h"
#include "module/compliance/compliance.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

// How long shutdown waits for the daemon's tasks. Serving ends once the feeder
// is destroyed and the probe data is one small file, so this is only reached
// when something is stuck; the tasks then end with the process.
constexpr auto kTaskWait = 15s;
// How long start-up waits for the gRPC server to come up.
constexpr auto kServeWait = 10s;

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// Runs `work` on a thread of its own, counted in WgDaemon until it returns.
void StartTask(MorvaneDaemon& daemon, std::function<void()> work) {
  daemon.WgDaemon.Add(1);
  daemon.tasks.emplace_back([&daemon, work = std::move(work)] {
    work();
    daemon.WgDaemon.Done();
  });
}

bool InitLogger(MorvaneDaemon& daemon) {
  FeederOptions options;
  options.grpc_port = GlobalConfig.GRPC;
  options.log_path = GlobalConfig.LogPath;
  options.host = GlobalConfig.Host;
  options.unix_socket = paths::kControlSocket;
  options.bind_address = GlobalConfig.GRPCAddress;
  options.tls = {GlobalConfig.TLSCert, GlobalConfig.TLSKey, GlobalConfig.TLSClientCA};
  options.version = VEXA_VERSION;
  std::string modules;
  if (GlobalConfig.EnableFileProtect) modules = "access_control";
  if (GlobalConfig.EnableRansomWareProtect) modules += modules.empty() ? "ransomware" : ",ransomware";
  options.modules = modules;
  daemon.Logger = Feeder::NewFeeder(daemon.node, daemon.NodeLock, std::move(options));
  return daemon.Logger != nullptr;
}

RuntimeEnforcerOptions EnforcerOptions() {
  RuntimeEnforcerOptions options;
  options.EnableFileProtect = GlobalConfig.EnableFileProtect;
  options.EnableRansomWareProtect = GlobalConfig.EnableRansomWareProtect;
  options.HostDefaultFilePosture = GlobalConfig.HostDefaultFilePosture;
  return options;
}

bool InitRuntimeEnforcer(MorvaneDaemon& daemon, const std::string& pinRoot) {
  daemon.RuntimeEnforcer =
      RuntimeEnforcer::NewRuntimeEnforcer(pinRoot, *daemon.Logger, daemon.Modules, EnforcerOptions());
  return daemon.RuntimeEnforcer != nullptr;
}

bool CloseRuntimeEnforcer(MorvaneDaemon& daemon) {
  auto destroyed = daemon.RuntimeEnforcer->DestroyRuntimeEnforcer();
  if (!destroyed) daemon.Logger->Errf("Failed to destory Morvane Enforcer ({})", destroyed.error().message);
  return static_cast<bool>(destroyed);
}

// The store hands a module's list to the enforcer once the policy service
// is registered; without an enforcer policies are only stored and cached.
void InitPolicyStore(MorvaneDaemon& daemon) {
  HostPolicyStoreOptions options;
  options.enableFileProtect = GlobalConfig.EnableFileProtect;
  options.enableRansomWareProtect = GlobalConfig.EnableRansomWareProtect;
  daemon.Store = std::make_unique<HostPolicyStore>(
      daemon.Modules, *daemon.Logger, std::move(options),
      [&daemon](std::string_view module, const std::vector<PolicyObject>& policies) -> Result<void> {
        int enabled = 0;
        {
          std::shared_lock lock(daemon.NodeLock);
          enabled = daemon.node.PolicyEnabled;
        }
        if (!daemon.RuntimeEnforcer || enabled != 1) return {};
        return daemon.RuntimeEnforcer->UpdateHostSecurityPolicies(module, policies);
      });
}

bool CloseLogger(MorvaneDaemon& daemon) {
  daemon.Logger->DestroyFeeder();
  return true;
}

// Start-up goes on, and says it is ready, once the server answers.
void ServeLogFeeds(MorvaneDaemon& daemon) {
  StartTask(daemon, [&daemon] { daemon.Logger->ServeLogFeeds(); });
  if (!daemon.Logger->WaitUntilServing(kServeWait)) runlog::Warn("The gRPC server is not up; start-up goes on");
}

// The shutdown sequence; safe when the feeder was never created. Answers
// false when tasks were still running after the wait: their threads are then
// left to end with the process, and the record must stay alive for them.
bool DestroyMorvaneDaemon(MorvaneDaemon& daemon) {
  if (daemon.RuntimeEnforcer) {
    if (CloseRuntimeEnforcer(daemon)) daemon.Logger->Print("Stopped Vexa Enforcer");
  }
  if (daemon.Logger) {
    daemon.Logger->Print("Terminated Vexa");
  } else {
    runlog::Print("Terminated Vexa");
  }
  std::this_thread::sleep_for(1s);

  // Baseline scripts run as root in groups of their own: stop them, so that
  // none outlives the agent and their jobs close their reports.
  compliance::StopRunningJobs();
  if (daemon.Logger && CloseLogger(daemon)) runlog::Print("Stopped Vexa Logger");

  runlog::Print("Waiting for routine terminations");
  const bool finished = daemon.WgDaemon.WaitFor(kTaskWait);
  if (finished) {
    for (auto& task : daemon.tasks) task.join();
  } else {
    runlog::Warnf("Routines still running after {} seconds; they end with the process", kTaskWait.count());
    for (auto& task : daemon.tasks) task.detach();
  }
  daemon.tasks.clear();

  // Only the port file this agent wrote: one that another agent wrote is
  // not ours to take away.
  if (daemon.Logger && daemon.Logger->WrotePortFile() && ::access(paths::kPortFile, F_OK) == 0) {
    runlog::Print("Deleting PID file");
    if (::unlink(paths::kPortFile) != 0) runlog::Err("Failed to delete PID file");
  }
  return finished;
}

}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mutex_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) zero_.notify_all();
}

bool WaitGroup::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return zero_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

std::unique_ptr<MorvaneDaemon> NewMorvaneDaemon() { return std::make_unique<MorvaneDaemon>(); }

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitTerminationSignal() {
  sigset_t set = TerminationSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

int Morvane() {
  // Before anything that a second agent would share: the port, the port
  // file, the kernel objects.
  auto instance = InstanceLock::Take(paths::kInstanceLock);
  if (!instance) {
    runlog::Err(instance.error().message);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (InstanceLock::RemoveStalePortFile(paths::kPortFile)) runlog::Print("Removed a stale PID file");

  auto daemon = NewMorvaneDaemon();

  {
    std::unique_lock lock(daemon->NodeLock);
    GatherNodeFacts(daemon->node, GlobalConfig);
  }
  {
    std::shared_lock lock(daemon->NodeLock);
    runlog::Printf("Host Name: {}", daemon->node.NodeName);
    runlog::Printf("OS Image: {}", daemon->node.OSImage);
    runlog::Printf("Kernel Version: {}", daemon->node.KernelVersion);
  }

  auto shutdown = [&] {
    // Tasks still running keep using the record; it then lives until the
    // process ends.
    if (!DestroyMorvaneDaemon(*daemon)) (void)daemon.release();
  };

  if (!InitLogger(*daemon)) {
    runlog::Err("Failed to intialize Vexa Logger");
    shutdown();
    return 1;
  }
  Feeder& feeder = *daemon->Logger;
  feeder.Print("Initialized Vexa Logger");

  // The modules parse and store policies whatever the kernel offers.
  RegisterModules(daemon->Modules, feeder, EnforcerOptions());
  InitPolicyStore(*daemon);
  if (InitRuntimeEnforcer(*daemon, GetMapRoot())) {
    feeder.Print("Initialized Vexa Enforcer");
    feeder.Print("Started to protect a host");
  } else {
    feeder.Print("Disabled Vexa Enforcer since No LSM is enabled");
  }

  std::this_thread::sleep_for(1s);

  PolicyServiceOptions service;
  service.UpdateHostPolicy = [store = daemon->Store.get()](std::string_view document,
                                                           const VexaSecurityPolicyEventBase& event) {
    return store->ParseAndUpdateHostSecurityPolicy(document, event);
  };
  service.GetHostPolicyMap = [store = daemon->Store.get()] { return store->GetHostSecurityPolicy(); };
  service.EnableFileProtect = GlobalConfig.EnableFileProtect;
  service.EnableRansomWareProtect = GlobalConfig.EnableRansomWareProtect;
  daemon->PolicyService = NewPolicyServiceServer(std::move(service));

  {
    std::unique_lock lock(daemon->NodeLock);
    daemon->node.PolicyEnabled = 1;
  }

  feeder.Print("Started to monitor host security policies on gRPC");
  daemon->PolicyGuard = std::make_unique<GuardedPolicyService>(*daemon->PolicyService, feeder.TcpPort());
  if (!feeder.RegisterService(daemon->PolicyGuard.get())) {
    feeder.Err("Failed to register the policy service");
  }
  if (!feeder.RegisterReflection()) feeder.Err("Failed to register the gRPC reflection service");

  ServeLogFeeds(*daemon);
  feeder.Print("Started to serve gRPC-based log feeds");

  StartTask(*daemon, [d = daemon.get()] {
    // The record's node is only read from here on.
    SetQuarnData(d->node, GlobalConfig, "", *d->Logger, paths::kProbeDataFile);
  });
  feeder.Print("Initialized Vexa");

  daemon->Store->restoreMorvaneHostPolicies();

  // Serving has started and the cached policies are restored: the service
  // manager may now start what depends on the agent.
  service::NotifyReady(fmt::format("Serving gRPC on port {} and {}", feeder.Port().substr(1), paths::kControlSocket));

  if (!ManageCpuResource(GlobalConfig.CpuLimit, paths::kCpuCgroupDir, ::getpid())) {
    runlog::Print("limit cpu resource failed!");
  }

  if (!GlobalConfig.CoverageTest) {
    WaitTerminationSignal();
    feeder.Print("Got a signal to terminate Vexa");
  }
  service::NotifyStopping();

  shutdown();
  return 0;
}

}  // namespace vexa
