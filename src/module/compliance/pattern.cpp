/*
 * Compiles a shell-style pattern into a list of tokens and tests names against it. Parse and
 * Matches both decode their text to code points first, so a token consumes one character, not one
 * byte; only the token for `*` can take any number. The whole name must match, not a part of it.
 */
#include "module/compliance/pattern.h"

#include "common/utf8.h"

namespace vexa::compliance {
namespace {

// A byte that does not start a valid UTF-8 sequence becomes a value outside
// Unicode, so that it only ever equals the same byte.
constexpr char32_t kRawByteBase = 0x110000;

std::vector<char32_t> Decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    // Byte 0xFF, for example, becomes 0x1100FF, past the last code point 0x10FFFF. The cast to
    // uint8_t keeps a signed char from going negative.
    out.push_back(c < 0 ? kRawByteBase + static_cast<uint8_t>(bytes[0]) : static_cast<char32_t>(c));
    return true;
  });
  return out;
}

Error BadPattern() { return Error{"syntax error in pattern"}; }

}  // namespace

Result<FilePattern> FilePattern::Parse(std::string_view pattern) {
  const std::vector<char32_t> p = Decode(pattern);
  FilePattern out;
  std::size_t i = 0;
  // One class member, `\` quoting allowed; `-` and `]` must be quoted.
  auto member = [&](char32_t& c) -> bool {
    // Refusing a bare `-` or `]` here is what rejects "[-a]" and "[a-]".
    if (i >= p.size() || p[i] == U'-' || p[i] == U']') return false;
    if (p[i] == U'\\') {
      if (++i >= p.size()) return false;
    }
    c = p[i++];
    return true;
  };
  while (i < p.size()) {
    Token token{};
    const char32_t c = p[i];
    if (c == U'*') {
      token.kind = Token::Kind::AnyRun;
      ++i;
    } else if (c == U'?') {
      token.kind = Token::Kind::AnyOne;
      ++i;
    } else if (c == U'\\') {
      if (i + 1 >= p.size()) return std::unexpected(BadPattern());
      token.kind = Token::Kind::Literal;
      token.ch = p[i + 1];
      i += 2;
    } else if (c == U'[') {
      token.kind = Token::Kind::Class;
      ++i;
      if (i < p.size() && p[i] == U'^') {
        token.negated = true;
        ++i;
      }
      while (true) {
        // `]` closes the class only after a first range. In "[]" and "[^]" it goes on to member(),
        // which refuses it.
        if (i < p.size() && p[i] == U']' && !token.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0;
        if (!member(lo)) return std::unexpected(BadPattern());
        // A single character is a range of one: "[xa-c]" gives (x,x) and (a,c).
        char32_t hi = lo;
        if (i < p.size() && p[i] == U'-') {
          ++i;
          if (!member(hi) || hi < lo) return std::unexpected(BadPattern());
        }
        token.ranges.emplace_back(lo, hi);
      }
    } else {
      token.kind = Token::Kind::Literal;
      token.ch = c;
      ++i;
    }
    out.tokens_.push_back(std::move(token));
  }
  return out;
}

bool FilePattern::ClassMatches(const Token& token, char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : token.ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  // For `[^a-c]`, b lies in a range and fails, while d lies in none and matches.
  return in != token.negated;
}

bool FilePattern::Matches(std::string_view name) const {
  const std::vector<char32_t> s = Decode(name);
  // Greedy matching that returns to the last `*` on a mismatch; linear in
  // practice and never exponential.
  std::size_t t = 0;
  std::size_t i = 0;
  // The token count stands for "no `*` seen yet".
  std::size_t star_t = tokens_.size();
  std::size_t star_i = 0;
  while (i < s.size()) {
    if (t < tokens_.size()) {
      const Token& token = tokens_[t];
      bool one = false;
      switch (token.kind) {
        case Token::Kind::AnyRun:
          // The `*` first takes nothing; both positions are kept so that a later mismatch can come
          // back and let it take one character more. It also matches `/` and a leading `.`.
          star_t = t++;
          star_i = i;
          continue;
        case Token::Kind::AnyOne:
          one = true;
          break;
        case Token::Kind::Literal:
          one = token.ch == s[i];
          break;
        case Token::Kind::Class:
          one = ClassMatches(token, s[i]);
          break;
      }
      if (one) {
        ++t;
        ++i;
        continue;
      }
    }
    if (star_t == tokens_.size()) return false;
    // With "*ab" on "aab", the second a fails against b, so matching resumes at token a with
    // star_i 1 and then reaches the end.
    t = star_t + 1;
    i = ++star_i;
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
  return t == tokens_.size();
}

}  // namespace vexa::compliance
