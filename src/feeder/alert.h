// A security event as the alert stream carries it.
#pragma once

#include <string_view>

#include "morvane.pb.h"
#include "types/seclog.h"

namespace vexa::feeder {

// Fills `alert` from the event of `module`. `alert` is overwritten field by
// field, so one record can be reused for many events without allocating
// once its texts have grown. The event's time is now; the host name is the
// event's own, else `host`; the result says whether the kernel refused the
// operation ("Permission denied" for a blocking or killing action, else "Passed").
void FillAlert(const SecLog& log, std::string_view module, std::string_view host, std::string_view enforcer,
               ::feeder::Alert& alert);

}  // namespace vexa::feeder
