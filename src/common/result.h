// Errors as values across component borders.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vexa {

// An error is its text; components that can act on a failure log that text once.
struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace vexa
