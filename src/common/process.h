// Starting programs with an argument vector (never through a shell) and
// waiting for them.
#pragma once

#include <sys/types.h>

#include <string>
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

}  // namespace vexa
