/*
 * Counts records in fixed windows that a call, not a timer, opens once the last has run out.
 */
#include "log/throttle.h"

#include <utility>

namespace vexa::runlog {

bool Throttle::Admit(std::uint64_t& held_back, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!started_ || now - window_start_ >= window_) {
    started_ = true;
    window_start_ = now;
    written_ = 0;
  }
  // With burst 2, a window's third call returns false and leaves held_back untouched.
  if (written_ >= burst_) {
    ++held_back_;
    return false;
  }
  ++written_;
  held_back = std::exchange(held_back_, 0);
  return true;
}

}  // namespace vexa::runlog
