// The daemon: gathers the host facts, brings up the feeder, serves gRPC,
// writes the probe data, applies the CPU limit, waits for a termination
// signal and tears everything down in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/host_policy_store.h"
#include "enforcer/runtime_enforcer.h"
#include "feeder/feeder.h"
#include "policy/policy_guard.h"
#include "module/module.h"
#include "policy/policy_service.h"
#include "types/node.h"

namespace vexa {

// Counts running tasks; the daemon waits for it at shutdown.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  // True when the count reached zero within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

// The one daemon record, created by NewMorvaneDaemon and owned by Morvane().
struct MorvaneDaemon {
  Node node;
  // Guards `node` while the facts are gathered and logged.
  std::shared_mutex NodeLock;
  // The protection modules by name; filled before any policy can arrive.
  ModuleTable Modules;
  // The host policy store; created with the feeder.
  std::unique_ptr<HostPolicyStore> Store;
  // The management service; declared before the feeder so that it outlives
  // the server that dispatches to it.
  std::unique_ptr<ServiceServer> PolicyService;
  // What the server dispatches to: the policy service behind the check of
  // who may change policies and run baseline jobs.
  std::unique_ptr<GuardedPolicyService> PolicyGuard;
  // Every report after start-up goes through the feeder; absent until created.
  std::unique_ptr<Feeder> Logger;
  // The kernel side; absent without the BPF LSM. Destroyed first at shutdown.
  std::unique_ptr<vexa::RuntimeEnforcer> RuntimeEnforcer;
  // Tasks the daemon waits for at shutdown, and their threads.
  WaitGroup WgDaemon;
  std::vector<std::thread> tasks;
};

std::unique_ptr<MorvaneDaemon> NewMorvaneDaemon();

// Blocks SIGHUP, SIGINT, SIGTERM and SIGQUIT in the calling thread and, by
// inheritance, in every thread it starts afterwards; called first thing in
// main so that only the daemon's own wait ever receives them.
void BlockTerminationSignals();
// Waits for one of the blocked termination signals and answers it.
int WaitTerminationSignal();

// The whole daemon life, from start-up to the end of shutdown: 0 after a
// normal shutdown, 1 when start-up failed.
int Morvane();

}  // namespace vexa
