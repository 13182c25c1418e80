// A reader of one BPF ring buffer on a thread of its own. It sleeps in epoll
// until the kernel submits records or Stop() is called, and hands every
// record to the callback on its thread, in submission order. The callback
// must copy what it keeps: the bytes are only valid during the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "common/result.h"
#include "enforcer/bpflsm/map_helpers.h"

struct ring_buffer;

namespace vexa::bpflsm {

class RingReader {
 public:
  using Callback = std::function<void(std::span<const uint8_t>)>;

  // Opens the ring buffer of map `mapFd`; nothing is read before Start().
  static Result<std::unique_ptr<RingReader>> Open(int mapFd, Callback callback);
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;
  ~RingReader();

  // Starts the reading thread (once).
  void Start();
  // Wakes and joins the reading thread; records not yet read stay in the ring.
  void Stop();
  // Reads whatever is in the ring now, on the caller's thread (only while the
  // reading thread is not running). Answers the number of records read.
  Result<int> Drain();

 private:
  RingReader() = default;
  static int OnSample(void* ctx, void* data, std::size_t size);
  void Run();

  ring_buffer* ring_ = nullptr;
  Callback callback_;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vexa::bpflsm
