// File helpers of the baseline jobs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/io.h"
#include "common/result.h"
#include "module/compliance/compliance.h"

namespace vexa::compliance {

// Reads lines from a descriptor: a newline ends a line and a carriage return
// before it is dropped; the last line may lack the newline. A line longer
// than the limit, or a read error, ends the reading like the end of the file.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{64} * 1024;

  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next();

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace vexa::compliance
