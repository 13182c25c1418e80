/*
 * Reads a ring buffer on a background thread that waits on two descriptors in one epoll set: the
 * ring's own and an eventfd used to wake it. Open builds both, Start launches Run, and each record
 * passes from ring_buffer__consume through OnSample to the callback. Stop ends the thread, after
 * which Drain may read the rest on the caller's thread or Start may run again.
 */
#include "enforcer/bpflsm/ring_reader.h"

#include <bpf/libbpf.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace vexa::bpflsm {

Result<std::unique_ptr<RingReader>> RingReader::Open(int mapFd, Callback callback) {
  if (mapFd < 0) return Fail("ring buffer map does not exist");
  std::unique_ptr<RingReader> reader(new RingReader());
  reader->callback_ = std::move(callback);
  // Cleared so that a stale errno is not reported; a null ring without an error code becomes
  // EINVAL.
  errno = 0;
  reader->ring_ = ring_buffer__new(mapFd, &RingReader::OnSample, reader.get(), nullptr);
  if (reader->ring_ == nullptr) return Fail(ErrnoText(errno != 0 ? errno : EINVAL));

  reader->epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  reader->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!reader->epoll_ || !reader->wake_) return Fail(ErrnoText(errno));
  // The ring's own epoll descriptor becomes readable when records arrive.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = 0;
  if (::epoll_ctl(reader->epoll_.get(), EPOLL_CTL_ADD, ring_buffer__epoll_fd(reader->ring_), &ev) != 0) {
    return Fail(ErrnoText(errno));
  }
  ev.data.u32 = 1;
  if (::epoll_ctl(reader->epoll_.get(), EPOLL_CTL_ADD, reader->wake_.get(), &ev) != 0) return Fail(ErrnoText(errno));
  return reader;
}

RingReader::~RingReader() {
  // The thread may be inside the ring, so it is joined before the ring is freed.
  Stop();
  if (ring_ != nullptr) ring_buffer__free(ring_);
}

int RingReader::OnSample(void* ctx, void* data, std::size_t size) {
  auto* self = static_cast<RingReader*>(ctx);
  self->callback_(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
  // A negative answer would make libbpf stop consuming.
  return 0;
}

void RingReader::Start() {
  if (thread_.joinable()) return;
  stopping_.store(false);
  uint64_t drained = 0;
  // Run never reads the eventfd, so a count left by an earlier Stop would keep epoll_wait
  // returning at once. The descriptor is non-blocking, which ends this loop when it is empty.
  while (::read(wake_.get(), &drained, sizeof(drained)) > 0) {
  }
  thread_ = std::thread([this] { Run(); });
}

void RingReader::Stop() {
  if (!thread_.joinable()) return;
  // Set before the wake, so the woken thread sees it and returns without consuming more.
  stopping_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  thread_.join();
}

Result<int> RingReader::Drain() {
  if (thread_.joinable()) return Fail("the reading thread is running");
  int n = ring_buffer__consume(ring_);
  if (n < 0) return Fail(ErrnoText(n));
  return n;
}

void RingReader::Run() {
  epoll_event events[2];
  while (!stopping_.load()) {
    int n = ::epoll_wait(epoll_.get(), events, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_.load()) return;
    // Consume everything available; records submitted meanwhile re-arm epoll.
    (void)ring_buffer__consume(ring_);
  }
}

}  // namespace vexa::bpflsm
