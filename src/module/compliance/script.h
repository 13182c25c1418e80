// Runs one item script as a program (no shell in between).
#pragma once

#include <array>
#include <string>

#include "common/result.h"

namespace vexa::compliance {

struct ScriptRun {
  std::string output;   // everything the script wrote to standard output
  Result<void> status;  // fails when it could not start or did not exit with 0
};

// Starts `program` with exactly the three given arguments, standard input
// empty, standard error discarded, the agent's environment and working
// directory; collects standard output and waits for the end, however long.
ScriptRun RunScript(const std::string& program, const std::array<std::string, 3>& args);

}  // namespace vexa::compliance
