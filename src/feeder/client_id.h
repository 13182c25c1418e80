// Ids of stream clients.
#pragma once

#include <string>

#include "common/result.h"

namespace vexa::feeder {

// A random (version 4) UUID in its canonical lower-case text form. Fails when
// the kernel's random source cannot give bytes (for example before its pool is
// initialised); a weaker source is never used instead.
Result<std::string> NewClientId();

}  // namespace vexa::feeder
