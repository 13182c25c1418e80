#include "core/entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/io.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "core/morvane.h"
#include "log/console.h"
#include "log/runlog.h"

namespace vexa {
namespace {

bool IsDecimal(const std::string& name) {
  int value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  return !name.empty() && ec == std::errc() && end == name.data() + name.size();
}

void PrintLine(const std::string& text) { (void)console::Out(text + "\n"); }

// Whether the "Uid:" line of a /proc status text names root as the real and
// the effective user.
bool RunsAsRoot(std::string_view status) {
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    unsigned ids[2] = {1, 1};
    for (unsigned& id : ids) {
      line = TrimSpace(line);
      auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
      if (ec != std::errc()) return false;
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    }
    return ids[0] == 0 && ids[1] == 0;
  }
  return false;
}

}  // namespace

bool IsPlainExecutablePath(std::string_view path) {
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '\\' || c == '/' || c == '.' || c == '-';
    if (!plain) return false;
  }
  return true;
}

bool GetProcessLink(const std::string& name, const std::string& proc_root) {
  if (!IsDecimal(name)) return false;
  char target[PATH_MAX];
  const std::string link = fmt::format("{}/{}/exe", proc_root, name);
  ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
  if (n < 0 || std::string_view(target, static_cast<std::size_t>(n)) != paths::kIdsEngine) return false;
  auto status = ReadWholeFile(fmt::format("{}/{}/status", proc_root, name), {.max_bytes = 64 * 1024});
  if (!status || !RunsAsRoot(*status)) return false;
  PrintLine(name);
  return true;
}

bool IsProcessExist(const std::string& proc_root) {
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) {
    PrintLine(fmt::format("Read file error:open {}: {}", proc_root, std::strerror(errno)));
    return false;
  }
  bool found = false;
  while (!found) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::stat(fmt::format("{}/{}", proc_root, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    found = GetProcessLink(name, proc_root);
  }
  ::closedir(dir);
  return found;
}

void runFalco() {
  const std::vector<std::string> args = {
      "-c", fmt::format("FALCO_BPF_PROBE= {} -c {}", paths::kIdsEngine, paths::kIdsConfig)};

  UniqueFd out(::open(paths::kIdsOutput, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) {
    const int err = errno;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    (void)console::Err(fmt::format("{} open {}: {}\n", stamp, paths::kIdsOutput, std::strerror(err)));
    // The engine's output has nowhere to go: the agent ends at once, without
    // running the shutdown of threads that are still starting up.
    std::_Exit(1);
  }

  auto pid = Spawn("sh", args, {.stdout_fd = out.get(), .stderr_fd = out.get(), .new_process_group = true});
  Result<void> ended = pid ? WaitChild(*pid) : Result<void>(std::unexpected(pid.error()));
  if (ended) {
    PrintLine("start falco success");
  } else {
    PrintLine(fmt::format("Failed to start falco: {}", ended.error().message));
  }
}

int Entry(int argc, char** argv) {
  if (::geteuid() != 0) {
    runlog::Printf("Need to have root privileges to run {}\n", argc > 0 ? argv[0] : "");
    return 1;
  }

  char exe[PATH_MAX];
  ssize_t n = ::readlink(paths::kSelfExe, exe, sizeof(exe) - 1);
  if (n < 0) {
    runlog::Errf("readlink {}: {}", paths::kSelfExe, std::strerror(errno));
    return 1;
  }
  const std::string path(exe, static_cast<std::size_t>(n));
  if (!IsPlainExecutablePath(path)) {
    runlog::Err("Invalid characters in executable path");
    return 1;
  }

  // The path is absolute; an executable in "/" has "/" as its directory.
  const auto slash = path.rfind('/');
  const std::string dir = slash == 0 || slash == std::string::npos ? std::string(1, '/') : path.substr(0, slash);
  if (::chdir(dir.c_str()) != 0) {
    runlog::Errf("chdir {}: {}", dir, std::strerror(errno));
    return 1;
  }

  if (auto loaded = LoadConfig(argc, argv); !loaded) {
    runlog::Err(loaded.error().message);
    return 1;
  }

  if (GlobalConfig.EnableIDS) {
    runlog::Print("ids is open,run falco");
    if (!IsProcessExist()) {
      // The engine inherits HOME from the agent. The environment is changed
      // here, before the launcher thread starts, because changing it while
      // other threads may read it is unsafe.
      ::setenv("HOME", "/root", 1);
      // The launcher waits for an engine that outlives the agent, so nothing
      // waits for the launcher: it ends with the process.
      std::thread(runFalco).detach();
    }
  } else {
    runlog::Print("ids is not open,do not run falco");
  }

  return Morvane();
}

}  // namespace vexa
