#include "core/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/io.h"

namespace vexa {

Result<InstanceLock> InstanceLock::Take(const std::string& lock_path) {
  // O_NOFOLLOW: a link planted at the path is not followed to a file elsewhere.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(fmt::format("open {}: {}", lock_path, std::strerror(errno)));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      std::string holder = ReadWholeFile(lock_path, {.max_bytes = 64, .regular_only = true}).value_or("");
      holder = std::string(TrimSpace(holder));
      return Fail(fmt::format("Another Vexa agent is running ({} is locked{})", lock_path,
                              holder.empty() ? "" : " by process " + holder));
    }
    return Fail(fmt::format("lock {}: {}", lock_path, std::strerror(errno)));
  }
  // The holder's process id, for the operator who wonders which agent it is.
  if (::ftruncate(fd.get(), 0) == 0) (void)WriteAll(fd.get(), fmt::format("{}\n", ::getpid()));
  return InstanceLock(std::move(fd));
}

bool InstanceLock::RemoveStalePortFile(const std::string& port_path) { return ::unlink(port_path.c_str()) == 0; }

}  // namespace vexa
