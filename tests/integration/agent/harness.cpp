/*
 * Builds a private view of the machine for the agent tests and runs agent processes inside it.
 * EnterPrivateNamespaces has to come first: it mounts an empty /opt and installs into a staging
 * tree there, from which ResetInstall makes each fresh copy. An Agent forks the program with its
 * output sent to files, and its waiting methods poll those files and the state of the child. They
 * share reaped_, which keeps a process id that was already collected from being signalled or
 * waited for again.
 */
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace vexa::harness {
namespace {

namespace fs = std::filesystem;

// Lies on the private tmpfs over /opt, so it vanishes with the mount namespace.
constexpr const char* kStage = "/opt/.stage";
constexpr const char* kCpuCgroup = "/sys/fs/cgroup/cpu";
// The only variable an agent gets besides those in its options; nothing is inherited from the test
// runner.
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Prints the text for errno, so a caller whose failure did not come from a system call sets errno
// first.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "integration harness: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Runs a helper program to its end; false unless it exits with status 0.
bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  // The additional entries stand before the inherited ones, so a lookup that takes the first match
  // prefers them.
  std::vector<std::string> env_storage = extra_env;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  std::vector<char*> env;
  // The pointers refer into the strings, so the storage must not grow once they are taken.
  for (auto& s : env_storage) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_storage = argv;
  std::vector<char*> args;
  for (auto& s : arg_storage) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only standard output is silenced; the helper's error messages still reach the test log.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that can't be executed ends with 127 and one killed by a signal has no exit status;
  // both count as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void MountTmpfs(const char* where, const char* mode) {
  if (::mount("tmpfs", where, "tmpfs", MS_NOSUID | MS_NODEV, mode) != 0) Die(std::string("mount tmpfs on ") + where);
}

void BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first, so that setting IFF_UP leaves the others as they are.
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) Die("SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) Die("SIOCSIFFLAGS lo");
  ::close(fd);
}

void RemoveChildren(const fs::path& dir) {
  std::error_code ec;
  // The directory itself stays, since it may be a mount point. Errors are ignored, and a missing
  // directory gives an empty loop.
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

std::atomic<int> g_agent_count{0};

}  // namespace

void EnterPrivateNamespaces() {
  if (::geteuid() != 0) {
    errno = EPERM;
    Die("the integration tests run as root");
  }
  // A private process namespace too: tests running side by side must not see
  // each other's processes (the agent looks for a running engine in /proc).
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) Die("unshare");
  // The first child is the new namespace's first process; this process only
  // waits for it and passes its exit status on.
  pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status to pass on, so it is reported as 1.
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  // Ends with the parent (a test runner's timeout), taking every process of
  // the namespace with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Without this, the mounts below could spread back to the machine through shared propagation.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  // The inherited /proc still shows the old process namespace, so a new one is mounted over it.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) Die("mount /proc");
  if (!fs::is_directory("/opt")) {
    errno = ENOENT;
    Die("/opt is needed as a mount point");
  }
  MountTmpfs("/opt", "mode=0755");
  // The real install rule, into a staging tree under the private /opt; before
  // /tmp is replaced, so that a build directory below /tmp is still visible.
  if (!Run({VEXA_CMAKE_COMMAND, "--install", VEXA_BINARY_DIR}, {std::string("DESTDIR=") + kStage})) {
    // The helper's failure leaves no meaningful errno here; clearing it avoids printing an
    // unrelated error.
    errno = 0;
    Die("cmake --install into the staging tree");
  }
  MountTmpfs("/tmp", "mode=1777");
  // The agent's local socket lives under /run.
  MountTmpfs("/run", "mode=0755");
  // Keeps the agent from creating its CPU-limit group on the machine.
  if (fs::is_directory(kCpuCgroup)) MountTmpfs(kCpuCgroup, "mode=0755");
  // A new network namespace starts with its loopback interface down.
  BringLoopbackUp();
  // A default route through the loopback gives the agent a host address.
  if (!Run({"ip", "route", "add", "default", "dev", "lo"})) Die("ip route add default dev lo");
}

void ResetInstall() {
  fs::remove_all("/opt/Vexa");
  // The -a option keeps modes and links as the install rule made them.
  if (!Run({"cp", "-a", std::string(kStage) + "/opt/Vexa", "/opt/Vexa"})) Die("copy the staged tree");
  RemoveChildren("/tmp");
  RemoveChildren("/run");
  if (fs::is_directory(kCpuCgroup)) RemoveChildren(kCpuCgroup);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  // The mode is set afterwards with chmod, which the umask doesn't affect and which also changes a
  // file that already existed.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

Agent::Agent(AgentOptions options) {
  // Numbering goes on across tests, so agents alive at the same time never share output files.
  const int n = ++g_agent_count;
  out_path_ = "/tmp/agent-" + std::to_string(n) + ".out";
  err_path_ = "/tmp/agent-" + std::to_string(n) + ".err";
  int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) Die("open the agent's output files");

  // All strings and pointer arrays are built before the fork, because allocating memory in the
  // child of a threaded process could deadlock.
  std::vector<std::string> arg_storage{options.exe};
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> args;
  for (auto& s : arg_storage) args.push_back(s.data());
  args.push_back(nullptr);
  std::vector<std::string> env_storage{kPath};
  for (const auto& [k, v] : options.env) env_storage.push_back(k + "=" + v);
  std::vector<char*> env;
  for (auto& s : env_storage) env.push_back(s.data());
  env.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    // Only system calls between fork and exec: the test may have threads.
    ::dup2(in, 0);
    // Three cases: no value sends output to the file, a negative one starts the agent with
    // standard output closed, and any other is used as the descriptor. Stdout() sees output only
    // in the first.
    if (!options.stdout_fd) {
      ::dup2(out, 1);
    } else if (*options.stdout_fd < 0) {
      ::close(1);
    } else {
      ::dup2(*options.stdout_fd, 1);
    }
    ::dup2(err, 2);
    // A blocked signal mask survives exec, so it is cleared to let the agent receive SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.uid) {
      gid_t gid = static_cast<gid_t>(*options.uid);
      // Groups go first: after setuid the process would no longer have the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*options.uid) != 0) ::_exit(126);
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
}

Agent::~Agent() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Agent::Stdout() const { return ReadFile(out_path_); }
std::string Agent::Stderr() const { return ReadFile(err_path_); }

bool Agent::WaitForStdout(std::string_view needle, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Stdout().find(needle) != std::string::npos) return true;
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
      // The agent may have written the text between the last read and its exit, so the file is
      // read once more.
      return Stdout().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Agent::Signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> Agent::Wait(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      // After death by a signal there is no exit status, and Wait returns no value.
      if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A later call skips the loop and returns the stored status again.
  return status_;
}

// The caller owns the returned process and has to kill it; nothing here waits for it.
pid_t StartBackground(const std::vector<std::string>& argv) {
  std::vector<std::string> storage = argv;
  std::vector<char*> args;
  for (auto& s : storage) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool InOrder(const std::string& text, const std::vector<std::string>& messages) {
  std::size_t from = 0;
  for (const auto& m : messages) {
    // The tab and newline make each message match as the whole last field of an entry.
    auto at = text.find("\t" + m + "\n", from);
    if (at == std::string::npos) return false;
    // The next search starts at the message's last character: with the tab at 10 and five
    // characters, at 15. A message listed twice must therefore occur twice.
    from = at + m.size();
  }
  return true;
}

}  // namespace vexa::harness
