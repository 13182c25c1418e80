// A small JSON writer that appends to a caller's string.
//
// Keys come out in the order they are written, with no white space between
// tokens. Strings are escaped so that the output is safe to embed in HTML and
// in JavaScript source: quotation mark and backslash with a backslash; \n, \r
// and \t; other control characters as \u00XX (lower-case hex); '<', '>' and
// '&' as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and \u2029; and
// every byte that is not part of valid UTF-8 as \ufffd. All other characters
// are copied as their UTF-8 bytes.
//
// The writer does not check that calls nest correctly; it only places the
// commas and colons. It allocates nothing beyond the growth of the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexa::json {

// Length of the well-formed UTF-8 sequence that starts at p[0] (a byte of 0x80
// or above), or 0 when p[0] does not start one. Overlong forms, surrogates and
// code points above U+10FFFF are not well formed.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t avail);

// Appends the escaped characters of `text`, without the quotes.
void AppendEscaped(std::string& out, std::string_view text);
// Appends `text` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();

  // The key of the next object member; a value or a Begin call must follow.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view value);
  Writer& Uint(std::uint64_t value);
  Writer& Int(std::int64_t value);
  Writer& Bool(bool value);
  Writer& Null();

  // Object members; the ...IfSet forms leave out empty texts, zero numbers,
  // false and empty lists.
  Writer& Member(std::string_view key, std::string_view value) { return Key(key).String(value); }
  Writer& MemberUint(std::string_view key, std::uint64_t value) { return Key(key).Uint(value); }
  Writer& MemberInt(std::string_view key, std::int64_t value) { return Key(key).Int(value); }
  Writer& MemberBool(std::string_view key, bool value) { return Key(key).Bool(value); }
  Writer& MemberStrings(std::string_view key, std::span<const std::string> values);

  Writer& MemberIfSet(std::string_view key, std::string_view value) {
    return value.empty() ? *this : Member(key, value);
  }
  Writer& MemberUintIfSet(std::string_view key, std::uint64_t value) {
    return value == 0 ? *this : MemberUint(key, value);
  }
  Writer& MemberIntIfSet(std::string_view key, std::int64_t value) {
    return value == 0 ? *this : MemberInt(key, value);
  }
  Writer& MemberBoolIfSet(std::string_view key, bool value) { return value ? MemberBool(key, value) : *this; }
  Writer& MemberStringsIfSet(std::string_view key, std::span<const std::string> values) {
    return values.empty() ? *this : MemberStrings(key, values);
  }

 private:
  void BeforeValue();

  std::string& out_;
  // True when the next value or key in the current container needs a comma.
  bool need_comma_ = false;
};

}  // namespace vexa::json
