#include "module/compliance/script.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/process.h"
#include "common/unique_fd.h"

namespace vexa::compliance {

ScriptRun RunScript(const std::string& program, const std::array<std::string, 3>& args) {
  ScriptRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.status = Fail(fmt::format("pipe: {}", std::strerror(errno)));
    return run;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  // Standard input and standard error are /dev/null; only standard output is kept.
  auto pid = Spawn(program, {args.begin(), args.end()}, SpawnOptions{.stdout_fd = write_end.get()});
  write_end.reset();
  if (!pid) {
    run.status = std::unexpected(pid.error());
    return run;
  }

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
  run.status = WaitChild(*pid);
  return run;
}

}  // namespace vexa::compliance
