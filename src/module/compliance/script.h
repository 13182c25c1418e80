// Runs one item script as a program (no shell in between).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"

namespace vexa::compliance {

struct ScriptRun {
  std::string output;   // everything the script wrote to standard output
  Result<void> status;  // fails when it could not start or did not exit with 0
};

// Output kept of one script; the rest is read and thrown away.
inline constexpr std::size_t kMaxScriptOutput = std::size_t{64} * 1024;

// Starts `program` with exactly the three given arguments, standard input
// empty, standard error discarded, the agent's environment and working
// directory, in a process group of its own; collects standard output (up to
// kMaxScriptOutput) and waits for the end, however long. `started` is told
// the script's id (which is also its group's) once it runs, `ended` once it
// has ended and before its id is given up.
ScriptRun RunScript(const std::string& program, const std::array<std::string, 3>& args,
                    const std::function<void(pid_t)>& started = {}, const std::function<void(pid_t)>& ended = {});

}  // namespace vexa::compliance
