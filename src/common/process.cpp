#include "common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/io.h"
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

namespace {

// A descriptor that becomes readable when the child ends; none on kernels
// without pidfd (before 5.3).
UniqueFd OpenPidFd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool Ended(pid_t pid, const UniqueFd& pidfd) {
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  siginfo_t info{};
  // WNOWAIT: look without reaping, WaitChild reaps.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Appends what can be read now; false at the end of the stream or on an error.
bool ReadAvailable(int fd, CollectedRun& run, std::size_t max) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = max - std::min(max, run.output.size());
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      run.output.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) run.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

CollectedRun RunAndCollect(const std::string& program, const std::vector<std::string>& args,
                           const CollectOptions& options) {
  CollectedRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
    run.status = Fail(fmt::format("pipe: {}", std::strerror(errno)));
    return run;
  }
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  // The child gets a blocking pipe; only our end is non-blocking.
  ::fcntl(write_end.get(), F_SETFL, 0);

  UniqueFd input_read;
  if (!options.input.empty()) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      run.status = Fail(fmt::format("pipe: {}", std::strerror(errno)));
      return run;
    }
    input_read = UniqueFd(in[0]);
    UniqueFd input_write(in[1]);
    // The text fits the pipe, so it is written whole before the child starts.
    if (auto written = WriteAll(input_write.get(), options.input); !written) {
      run.status = Fail(fmt::format("write standard input: {}", written.error().message));
      return run;
    }
  }

  auto pid = Spawn(program, args,
                   {.stdin_fd = input_read.get(),
                    .stdout_fd = write_end.get(),
                    .stderr_fd = options.with_stderr ? write_end.get() : -1,
                    .new_process_group = options.new_process_group});
  write_end.reset();
  input_read.reset();
  if (!pid) {
    run.status = std::unexpected(pid.error());
    return run;
  }
  if (options.started) options.started(*pid);

  UniqueFd pidfd = OpenPidFd(*pid);
  for (;;) {
    pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    // Without a pidfd, look at the child every 100 ms.
    const int rc = ::poll(fds, pidfd ? 2 : 1, pidfd ? -1 : 100);
    if (rc < 0 && errno != EINTR) break;
    if (!ReadAvailable(read_end.get(), run, options.max_output)) break;  // every writer is gone
    if (Ended(*pid, pidfd)) {
      // What the child wrote before it ended is in the pipe already; a
      // process it left behind may keep writing, but nobody waits for it.
      (void)ReadAvailable(read_end.get(), run, options.max_output);
      break;
    }
  }
  read_end.reset();
  if (options.ended) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    options.ended(*pid);
  }
  run.status = WaitChild(*pid);
  return run;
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
