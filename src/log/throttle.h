// Keeps records that others can make the agent write at will (a refused
// call, a stream opened and closed, a refused connection) from flooding the
// run log and rotating its history away: at most `burst` of them per
// `window` are written; the rest are counted, and the count goes with the
// next record that is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vexa::runlog {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  Throttle(std::size_t burst, Clock::duration window) : burst_(burst), window_(window) {}

  // Whether one more record may be written at `now`. When it may,
  // `held_back` is the number of records held back since the last one
  // written (0 when none was). Safe from any thread.
  bool Admit(std::uint64_t& held_back, Clock::time_point now = Clock::now());

 private:
  const std::size_t burst_;
  const Clock::duration window_;
  std::mutex mu_;
  bool started_ = false;
  Clock::time_point window_start_{};
  std::size_t written_ = 0;  // in the current window
  std::uint64_t held_back_ = 0;
};

}  // namespace vexa::runlog
