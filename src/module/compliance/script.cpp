#include "module/compliance/script.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "module/compliance/unique_fd.h"

extern char** environ;

namespace vexa::compliance {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The script starts with no blocked signals and default dispositions,
  // whatever the calling thread had, and with /dev/null as standard input and
  // standard error and the pipe as standard output.
  int Prepare(int stdout_fd) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace

ScriptRun RunScript(const std::string& program, const std::array<std::string, 3>& args) {
  ScriptRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.status = Fail(fmt::format("pipe: {}", ErrnoText(errno)));
    return run;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // When standard streams are closed the pipe may land on 0..2, where the
  // child's redirections would overwrite it: move it above them.
  if (write_end.get() <= STDERR_FILENO) {
    int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      run.status = Fail(fmt::format("pipe: {}", ErrnoText(errno)));
      return run;
    }
    write_end = UniqueFd(moved);
  }

  SpawnSetup setup;
  if (int rc = setup.Prepare(write_end.get()); rc != 0) {
    run.status = Fail(fmt::format("start {}: {}", program, ErrnoText(rc)));
    return run;
  }
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(args[0].c_str()),
                  const_cast<char*>(args[1].c_str()), const_cast<char*>(args[2].c_str()), nullptr};
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv, environ); rc != 0) {
    run.status = Fail(fmt::format("start {}: {}", program, ErrnoText(rc)));
    return run;
  }
  write_end.reset();

  char buf[4096];
  while (true) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  read_end.reset();

  int wstatus = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    run.status = Fail(fmt::format("wait {}: {}", program, ErrnoText(errno)));
  } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    run.status = Fail(fmt::format("exit status {}", WEXITSTATUS(wstatus)));
  } else if (WIFSIGNALED(wstatus)) {
    run.status = Fail(fmt::format("signal: {}", ::strsignal(WTERMSIG(wstatus))));
  }
  return run;
}

}  // namespace vexa::compliance
