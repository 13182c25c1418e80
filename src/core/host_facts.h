// The host facts the daemon gathers at start-up, the probe data file that
// reports them, and the CPU limit the agent puts itself under.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.h"
#include "config/config.h"
#include "log/reporter.h"
#include "types/node.h"

namespace vexa {

// The interface named in a route line: the word after the first word "dev"
// (words split at single spaces); empty when there is none.
std::string RouteInterface(std::string_view route_line);
// The first address of the named interface without its prefix length; empty
// when there is no such interface or it has no address.
std::string InterfaceAddress(const std::string& name);
// The address of the interface that carries the first route of `ip route`.
std::string GetExternalIPAddr();

// The operating-system name from hostnamectl's output: in the first line
// holding "Operating System", the text after the first ": " up to the next
// ": " or the line's end.
std::string ParseOSImage(std::string_view hostnamectl_output);

// Fills NodeName, NodeIP, OSImage and KernelVersion by running the host's
// commands; a failing command leaves its field empty.
void GatherNodeFacts(Node& node, const MorvaneConfig& config);

// The probe data as one compact JSON object. `active_lsm` is the enforcer's
// type, empty when the agent runs without one.
std::string QuarnDataJson(const Node& node, const MorvaneConfig& config, std::string_view active_lsm);
// Writes the probe data file; a failure is reported through `reporter`.
void SetQuarnData(const Node& node, const MorvaneConfig& config, std::string_view active_lsm, Reporter& reporter,
                  const std::string& path);

// The CPU limit in percent: `cpu_limit` trimmed, a whole number from 25 to
// 99; otherwise 25 (and the run log says so).
int CpuLimitPercent(std::string_view cpu_limit);
// Puts the process `pid` into the cgroup directory `cgroup_dir` (cgroup
// version 1 CPU controller) with a quota of the limit x 1000 microseconds
// per period; false (after logging why) when it could not.
bool ManageCpuResource(std::string_view cpu_limit, const std::string& cgroup_dir, pid_t pid);

}  // namespace vexa
