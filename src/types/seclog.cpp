#include "types/seclog.h"

namespace vexa {

std::string SecLogJson(const SecLog& log) {
  std::string out;
  AppendSecLogJson(log, out);
  return out;
}

}  // namespace vexa
