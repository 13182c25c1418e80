/*
 * Reshapes and measures UTF-8 text for column layout. Each public function walks its input with
 * ForEachCodePoint, whose callback gets a code point, negative when the bytes do not decode,
 * together with those bytes, and returns false to end the walk.
 */
#include "module/compliance/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/utf8.h"

namespace vexa::compliance {
namespace {

void AppendUtf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

std::size_t Columns(UChar32 c) { return c >= 0 && c < 0x80 ? 1 : 2; }

}  // namespace

std::string TrimSpace(std::string_view text) {
  // Starting begin at the end of the text marks that nothing was kept yet; blank text leaves end
  // at 0 and so yields an empty string.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t offset = 0;
  ForEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    if (c < 0 || !u_isUWhiteSpace(c)) {
      if (begin == text.size()) begin = offset;
      end = offset + bytes.size();
    }
    offset += bytes.size();
    return true;
  });
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string ToFullWidth(std::string_view text) {
  std::string out;
  // One ASCII byte grows to three at most, and other bytes are copied unchanged.
  out.reserve(text.size() * 3);
  ForEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    if (c >= 0x21 && c <= 0x7E) {
      // 'A' (0x41) becomes 0xFF21.
      AppendUtf8(out, c - 0x21 + 0xFF01);
    } else if (c == 0x20) {
      AppendUtf8(out, 0x3000);
    } else {
      out.append(bytes);
    }
    return true;
  });
  return out;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  ForEachCodePoint(text, [&](UChar32 c, std::string_view) {
    width += Columns(c);
    return true;
  });
  return width;
}

std::string FitColumns(std::string_view text, std::size_t columns) {
  std::string out;
  out.reserve(columns + text.size());
  std::size_t width = 0;
  ForEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    const std::size_t w = Columns(c);
    // Ends at the first character that does not fit: with 3 columns, two wide characters keep one
    // and get one space.
    if (width + w > columns) return false;
    width += w;
    out.append(bytes);
    return true;
  });
  out.append(columns - width, ' ');
  return out;
}

std::string PadRight(std::string_view text, std::size_t min_chars) {
  std::size_t chars = 0;
  ForEachCodePoint(text, [&](UChar32, std::string_view) {
    ++chars;
    return true;
  });
  std::string out(text);
  // Without the check the unsigned subtraction would wrap for longer text.
  if (chars < min_chars) out.append(min_chars - chars, ' ');
  return out;
}

}  // namespace vexa::compliance
