// Console output that never waits: lines for standard output and standard
// error are handed over only when the stream can take them at once, and
// dropped (and counted) otherwise. A terminal, pipe or socket that nobody
// reads then costs the agent console lines, never a stuck handler, a lost
// run-log record or a shutdown that hangs.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::console {

// Writes the text to standard output (Out) or standard error (Err) in full,
// or not at all when the stream could not take it without waiting (a line
// cut short by a full pipe is ended before the next one). False when the
// text was dropped or the write failed; `error` then holds the errno, which
// is EAGAIN for a stream that was merely full.
bool Out(std::string_view text, int* error = nullptr);
bool Err(std::string_view text, int* error = nullptr);

// Lines dropped because a stream was full, since the start.
std::uint64_t Dropped();

// Forgets how standard output and error were opened; for tests that swap
// the descriptors underneath.
void ResetForTests();

}  // namespace vexa::console
