/*
 * Collects the host's name, address, operating system and kernel release, writes them with the
 * default postures as JSON, and puts a process under a CPU quota. GatherNodeFacts runs host
 * commands and leaves most of the text work to small parsers; the Node it fills is what
 * QuarnDataJson later reads, so it must run first. Lookups that fail give empty strings, while
 * SetQuarnData reports its error and ManageCpuResource logs and returns false.
 */
#include "core/host_facts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/common.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "common/json_writer.h"
#include "log/runlog.h"

namespace vexa {
namespace {

constexpr int kDefaultCpuLimit = 25;

// Replaces the file's content; the error text on failure.
Result<void> WriteWhole(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  if (auto written = WriteAll(fd.get(), content); !written) {
    return Fail(fmt::format("write {}: {}", path, written.error().message));
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (fd.close() != 0) return Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace

std::string RouteInterface(std::string_view line) {
  bool after_dev = false;
  std::size_t start = 0;
  while (true) {
    auto space = line.find(' ', start);
    std::string_view word =
        line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (after_dev) return std::string(word);
    if (word == "dev") {
      if (space == std::string_view::npos) return "";
      after_dev = true;
    }
    // After the last word npos + 1 would wrap to 0 and the scan would start over without end.
    if (space == std::string_view::npos) return "";
    start = space + 1;
  }
}

std::string InterfaceAddress(const std::string& name) {
  if (name.empty()) return "";
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string address;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // The list has one entry per address, so a name can come up several times; ifa_addr may be
    // null for an interface without one.
    if (ifa->ifa_addr == nullptr || name != ifa->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) == nullptr) continue;
    } else {
      // Linux also lists link-layer entries under the same names, so the search must go on past
      // them to reach an IP address.
      continue;
    }
    // The first IPv4 or IPv6 entry in list order wins; leaving by break rather than return lets
    // the list be freed.
    address = text;
    break;
  }
  ::freeifaddrs(list);
  return address;
}

std::string GetExternalIPAddr() {
  std::string routes = GetCommandOutputWithoutErr("ip", {"route"});
  std::string_view first(routes);
  first = first.substr(0, first.find('\n'));
  return InterfaceAddress(RouteInterface(first));
}

std::string ParseOSImage(std::string_view output) {
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.find("Operating System") != std::string_view::npos) {
      auto sep = line.find(": ");
      if (sep == std::string_view::npos) return "";
      std::string_view rest = line.substr(sep + 2);
      // "Operating System: Foo: Bar" gives "Foo"; without a second separator find returns npos and
      // substr keeps the whole rest.
      return std::string(rest.substr(0, rest.find(": ")));
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return "";
}

void GatherNodeFacts(Node& node, const MorvaneConfig& config) {
  node.NodeName = config.Host;
  node.NodeIP = GetExternalIPAddr();
  node.OSImage = ParseOSImage(GetCommandOutputWithoutErr("hostnamectl", {}));
  std::string kernel = GetCommandOutputWithoutErr("uname", {"-r"});
  // uname ends its output with a newline, which would otherwise end up in the JSON.
  if (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  node.KernelVersion = std::move(kernel);
}

std::string QuarnDataJson(const Node& node, const MorvaneConfig& config, std::string_view active_lsm) {
  std::string out;
  json::Writer w(out);
  auto posture = [&](std::string_view key, const std::string& file) {
    // Only the file action is known here; the network and capabilities
    // actions ("network", "capabilties") stay empty and are left out.
    w.Key(key).BeginObject().MemberIfSet("file", file).EndObject();
  };
  w.BeginObject()
      .Member("OSImage", node.OSImage)
      .Member("KernelVersion", node.KernelVersion)
      .Member("KubeletVersion", node.KubeletVersion)
      .Member("ContainerRuntime", node.ContainerRuntimeVersion)
      .Member("ActiveLSM", active_lsm)
      .MemberBool("KernelHeaderPresent", true)
      .MemberBool("HostSecurity", !active_lsm.empty())
      .MemberBool("ContainerSecurity", false);
  posture("ContainerDefaultPosture", config.DefaultFilePosture);
  posture("HostDefaultPosture", config.HostDefaultFilePosture);
  w.EndObject();
  return out;
}

void SetQuarnData(const Node& node, const MorvaneConfig& config, std::string_view active_lsm, Reporter& reporter,
                  const std::string& path) {
  if (auto written = WriteToFile(QuarnDataJson(node, config, active_lsm), path); !written) {
    reporter.Err("Error writing quarn config data " + written.error().message);
  }
}

int CpuLimitPercent(std::string_view cpu_limit) {
  std::string_view text = TrimSpace(cpu_limit);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "50%" and "50.5" are refused just like 24 and 100. "+30"
  // passes, since the plus sign, which from_chars does not accept, was removed above.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 25 || value > 99) {
    runlog::Print("cpu limit size is not digital or not normol\xEF\xBC\x8C so set default size");
    return kDefaultCpuLimit;
  }
  return value;
}

bool ManageCpuResource(std::string_view cpu_limit, const std::string& cgroup_dir, pid_t pid) {
  const int limit = CpuLimitPercent(cpu_limit);

  struct stat st {};
  if (::stat(cgroup_dir.c_str(), &st) != 0 && ::mkdir(cgroup_dir.c_str(), 0777) != 0) {
    runlog::Print("create cgroup file failed");
    return false;
  }
  // A limit of 25 writes 25000, which is a quarter of one CPU under the controller's default
  // period of 100000 microseconds. The quota is set before the process joins, so a failure here
  // leaves the process in the group it was in.
  if (auto written = WriteWhole(cgroup_dir + "/cpu.cfs_quota_us", std::to_string(limit * 1000)); !written) {
    runlog::Printf("write failed,err: {}", written.error().message);
    runlog::Print("write cpu limit to file failed");
    return false;
  }
  if (auto written = WriteWhole(cgroup_dir + "/cgroup.procs", std::to_string(pid)); !written) {
    runlog::Printf("write failed,err: {}", written.error().message);
    runlog::Print("write cpu pid info to file failed");
    return false;
  }
  return true;
}

}  // namespace vexa
