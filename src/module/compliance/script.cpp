#include "module/compliance/script.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/process.h"
#include "common/unique_fd.h"

namespace vexa::compliance {

ScriptRun RunScript(const std::string& program, const std::array<std::string, 3>& args,
                    const std::function<void(pid_t)>& started, const std::function<void(pid_t)>& ended) {
  // Standard input and standard error are /dev/null; only standard output is
  // kept. The script leads a process group of its own, so that shutdown can
  // stop it together with everything it started.
  CollectedRun collected = RunAndCollect(program, {args.begin(), args.end()},
                                         {.max_output = kMaxScriptOutput, .new_process_group = true, .started = started, .ended = ended});
  return ScriptRun{std::move(collected.output), std::move(collected.status)};
}

}  // namespace vexa::compliance
