#include "feeder/client_id.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

namespace vexa::feeder {

Result<std::string> NewClientId() {
  // libuuid's own generator falls back silently to a weak pseudo-random
  // source when the kernel's is unavailable, so the bytes are taken from the
  // kernel directly and libuuid only writes the text form.
  uuid_t id;
  std::size_t got = 0;
  while (got < sizeof id) {
    ssize_t n = ::getrandom(id + got, sizeof id - got, GRND_NONBLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("no random bytes for a client id: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace vexa::feeder
