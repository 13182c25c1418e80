/*
 * Builds JSON text directly in a caller's string, without an intermediate tree. Keys and string
 * values pass through AppendEscaped, which copies runs of unchanged bytes and replaces the rest;
 * numbers and literals are appended bare. Commas depend on a single flag that every Begin, End,
 * key and value call updates, so the order of calls alone determines the structure.
 */
#include "common/json_writer.h"

#include <array>
#include <charconv>

namespace vexa::json {
namespace {

// Bytes copied as they are: printable ASCII other than '"', '\\', '<', '>', '&'.
// Everything else is escaped or starts a multi-byte sequence to check.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

void AppendAsciiEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

template <class T>
void AppendNumber(std::string& out, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes hold every 64-bit integer.
  out.append(buf, end);
}

}  // namespace

// Reads p[0] unconditionally, so at least one byte must be available; later bytes are read only
// after the check against `avail`. A sequence cut off by the end of the text therefore gives 0.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  unsigned char b = p[0];
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  // The narrower second-byte ranges exclude bad forms: E0 80 80 would be an overlong NUL, ED A0 80
  // is the surrogate U+D800, and F4 90 80 80 lies just above U+10FFFF.
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  // Bytes from `start` up to `i` are waiting to be copied unchanged. Flush before moving `i` past
  // a replaced byte, or that byte would be copied too.
  auto flush = [&] { out.append(text.data() + start, i - start); };
  while (i < n) {
    while (i < n && kPlain[p[i]]) ++i;
    if (i == n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      flush();
      AppendAsciiEscape(out, c);
      start = ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    // A valid sequence just extends the pending run and is copied with it at the next flush.
    i += len;
  }
  flush();
}

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

// One flag serves every nesting depth: a Begin call clears it for the first item, and an End call
// sets it because the closed container is itself a value in its parent. No stack is needed.
void Writer::BeforeValue() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // The flag stays set after the outermost container too, so a second top-level value from the
  // same writer would be preceded by a comma.
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  // For {"a":1,"b":[2]} the value 1 sets the flag, key b writes the comma and clears it, and the
  // array then opens directly after the colon.
  if (need_comma_) out_.push_back(',');
  AppendString(out_, key);
  out_.push_back(':');
  // The member's value follows the colon without a comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Uint(std::uint64_t value) {
  BeforeValue();
  AppendNumber(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  AppendNumber(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// An empty list still writes the key with [], unlike MemberStringsIfSet, which leaves the member
// out.
Writer& Writer::MemberStrings(std::string_view key, std::span<const std::string> values) {
  Key(key).BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

}  // namespace vexa::json
