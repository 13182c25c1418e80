// Starting programs with an argument vector (never through a shell) and
// waiting for them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexa {

struct SpawnOptions {
  // Descriptors for the child's standard input, output and error; -1 gives
  // /dev/null. They are duplicated into the child; the caller keeps its own.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start the child in a process group of its own, so that signals sent to
  // the agent's group (a terminal's Ctrl-C) do not reach it.
  bool new_process_group = false;
};

// Starts `program` (searched in PATH when it has no slash) with `args` after
// the program name. The child starts with no blocked signals and the default
// action for the termination signals and SIGPIPE, whatever the agent's
// threads have blocked or ignored.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options);

// Waits for the child to end: no error for exit status 0, otherwise
// "exit status N" or "signal: <name>".
Result<void> WaitChild(pid_t pid);

struct CollectOptions {
  // Output beyond this is read and thrown away, so that the child never
  // waits on a full pipe and the agent never holds more than this.
  std::size_t max_output = std::size_t{1} << 20;
  // Standard error into the same pipe as standard output; else /dev/null.
  bool with_stderr = false;
  // Written to standard input (a text that fits a pipe); else /dev/null.
  std::string_view input;
  bool new_process_group = false;
  // Called with the child's id once it runs, and once it has ended but
  // before it is reaped (while its id, and its group's, still name it).
  std::function<void(pid_t)> started;
  std::function<void(pid_t)> ended;
};

struct CollectedRun {
  std::string output;
  bool truncated = false;  // output went past max_output
  Result<void> status;     // the start or exit error
};

// Runs the program and collects what it writes until it ends. Collection
// stops when the child has ended, even if a process it left behind keeps
// the pipe open.
CollectedRun RunAndCollect(const std::string& program, const std::vector<std::string>& args,
                           const CollectOptions& options);

}  // namespace vexa
