// The host's facts, gathered once by the daemon at start-up and read by the feeder.
#pragma once

#include <string>

namespace vexa {

struct Node {
  std::string NodeName;
  std::string NodeIP;
  std::string OSImage;
  std::string KernelVersion;
  std::string KubeletVersion;
  std::string ContainerRuntimeVersion;
  int PolicyEnabled = 0;
};

}  // namespace vexa
