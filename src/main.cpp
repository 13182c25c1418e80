// The agent's executable: sets the run log up, logs the build texts and runs
// the process entry.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "build_info.h"
#include "common/paths.h"
#include "config/config.h"
#include "core/entry.h"
#include "core/morvane.h"
#include "core/service_notify.h"
#include "log/runlog.h"

namespace {

// Puts /dev/null on whichever of descriptors 0 to 2 the agent was started
// without. Otherwise the first file opened (the run log) would become
// "standard output" and receive every record twice.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open() takes the lowest free number, which is this one.
    if (null >= 0 && null != fd) ::close(null);
  }
}

void printBuildDetails() {
  if (std::string_view(vexa::build::BuildCommit).empty()) return;
  vexa::runlog::Printf("BUILD-INFO: commit: {}, branch: {}, date: {}", vexa::build::BuildCommit,
                       vexa::build::BuildBranch, vexa::build::BuildDate);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: children must never inherit the service
  // manager's socket.
  vexa::service::TakeNotifySocket();
  OpenStandardDescriptors();
  // Before any thread exists, so that every thread inherits the mask.
  vexa::BlockTerminationSignals();
  // A closed standard output (a restarted journal, a gone terminal) must turn
  // into write errors, not end the agent. Children get the default back.
  std::signal(SIGPIPE, SIG_IGN);

  const bool debug = vexa::ReadRunLogConfig(vexa::paths::kDefaultConfigFile);
  if (auto ready = vexa::runlog::Setup({.threshold = debug ? vexa::runlog::Level::Debug : vexa::runlog::Level::Info});
      !ready) {
    std::fprintf(stderr, "%s\n", ready.error().message.c_str());
    return 1;
  }
  printBuildDetails();

  const int status = vexa::Entry(argc, argv);

  // Threads that end with the process (the engine launcher, tasks a stuck
  // shutdown left behind) may still run: end now, without running static
  // destructors underneath them.
  std::fflush(nullptr);
  std::_Exit(status);
}
