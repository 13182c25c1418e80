#include "common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/unique_fd.h"

extern char** environ;

namespace vexa {
namespace {

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options) {
  // A descriptor that sits on 0..2 itself (the agent started with closed
  // standard streams) would be overwritten by an earlier redirection in the
  // child: work from copies above them.
  UniqueFd moved[3];
  int fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0 || fds[i] > STDERR_FILENO) continue;
    moved[i] = UniqueFd(::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved[i]) return Fail(fmt::format("start {}: {}", program, std::strerror(errno)));
    fds[i] = moved[i].get();
  }

  SpawnSetup setup;
  auto redirect = [&](int fd, int target, int null_flags) {
    return fd >= 0 ? ::posix_spawn_file_actions_adddup2(&setup.actions_, fd, target)
                   : ::posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null", null_flags, 0);
  };
  int rc = redirect(fds[0], 0, O_RDONLY);
  if (rc == 0) rc = redirect(fds[1], 1, O_WRONLY);
  if (rc == 0) rc = redirect(fds[2], 2, O_WRONLY);
  if (rc != 0) return Fail(fmt::format("start {}: {}", program, std::strerror(rc)));

  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  }
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setflags(&setup.attr_, flags);

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (rc != 0) return Fail(fmt::format("start {}: {}", program, std::strerror(rc)));
  return pid;
}

Result<void> WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* description = ::sigdescr_np(WTERMSIG(status));
    std::string name = description != nullptr ? description : fmt::format("signal {}", WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Fail(fmt::format("signal: {}", name));
  }
  return Fail("child ended in an unknown state");
}

}  // namespace vexa
