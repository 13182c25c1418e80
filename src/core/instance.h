// One agent per host: the instance lock and the port file it protects.
#pragma once

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vexa {

// Held for the agent's whole life; the kernel lets it go when the process
// ends, however it ends, so a killed agent leaves no lock behind.
class InstanceLock {
 public:
  // Takes the lock file's exclusive lock without waiting. Fails with
  // "Another Vexa agent is running (...)" when another process holds it.
  static Result<InstanceLock> Take(const std::string& lock_path);

  // With the lock held no other agent runs, so a port file that exists now
  // was left by one that was killed: it names a port nobody serves. Removes
  // it; true when there was one.
  static bool RemoveStalePortFile(const std::string& port_path);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vexa
