// Walking UTF-8 text one character at a time.
#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace vexa {

// Calls `fn(code_point, bytes)` for every character of `text` in order, where
// `bytes` are the character's own bytes. A byte that does not belong to a
// valid sequence comes alone, with a negative code point. `fn` returns false
// to stop the walk.
template <class Fn>
void ForEachCodePoint(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) i = start + 1;
    if (!fn(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)))) return;
  }
}

}  // namespace vexa
