// Starts the installed agent in private namespaces, waits until it serves,
// lets it settle and prints its resident memory against the 20 MiB goal.
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

// A "VmRSS:" or "VmHWM:" value of /proc/<pid>/status, in KiB.
long StatusKiB(pid_t pid, const std::string& key) {
  std::istringstream status(vexa::harness::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

int main() {
  vexa::harness::EnterPrivateNamespaces();
  vexa::harness::ResetInstall();
  vexa::harness::Agent agent({});
  if (!agent.WaitForStdout("\tINFO\tInitialized Vexa\n")) {
    std::fprintf(stderr, "the agent did not start:\n%s%s", agent.Stdout().c_str(), agent.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rss = StatusKiB(agent.pid(), "VmRSS:");
  const long peak = StatusKiB(agent.pid(), "VmHWM:");
  constexpr long kGoalKiB = 20 * 1024;
  std::printf("idle agent resident memory: %ld KiB (peak %ld KiB), goal under %ld KiB, ratio %.2f\n", rss, peak,
              kGoalKiB, static_cast<double>(rss) / kGoalKiB);
  agent.Signal(SIGTERM);
  return agent.Wait() == 0 ? 0 : 1;
}
