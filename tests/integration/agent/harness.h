// Runs the installed agent in private mount, network and process namespaces: tmpfs
// over /opt (with a fresh copy of the installed tree at /opt/Vexa), over /tmp,
// over /run and over the CPU cgroup directory, and the loopback interface up with a
// default route through it. Nothing reaches the machine's own directories.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::harness {

// Enters the namespaces and stages the installed tree; call from main()
// before any thread exists. The calling process stays outside, waits for the
// namespace's first process (which returns from here and runs the tests) and
// exits with its status. Ends the process with a message on failure.
void EnterPrivateNamespaces();

// A fresh /opt/Vexa from the staged install, an empty /tmp and an empty CPU
// cgroup directory.
void ResetInstall();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);

struct AgentOptions {
  std::vector<std::string> args;
  // The agent's whole environment besides PATH.
  std::map<std::string, std::string> env;
  std::string exe = "/opt/Vexa/bin/VexaMain";
  // Run as this user and group instead of root.
  std::optional<uid_t> uid;
  // The agent's standard output instead of the capture file: a descriptor of
  // the test's, or -1 to start the agent with descriptor 1 closed.
  std::optional<int> stdout_fd;
};

// One agent process with its standard output and error captured in files.
class Agent {
 public:
  explicit Agent(AgentOptions options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard output holds `needle`; false when the agent ended
  // or the wait gave up first.
  bool WaitForStdout(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(60));

  void Signal(int sig) const;
  // The exit status, or absent (after killing it) when the agent did not
  // end in time or ended by a signal.
  std::optional<int> Wait(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// Starts a program detached from the test (its own session), for stand-ins
// such as an already running engine; the caller kills it.
pid_t StartBackground(const std::vector<std::string>& argv);

// Positions of the lines in `text` that end with each of `messages`, in
// order; false when one is missing or they are out of order.
bool InOrder(const std::string& text, const std::vector<std::string>& messages);

}  // namespace vexa::harness
