// Shell-style file-name patterns: `*` any run of characters, `?` one
// character, `[...]` a class of characters and ranges (`[^...]` negated), and
// `\` quoting the next character. Matching works on whole UTF-8 characters.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vexa::compliance {

class FilePattern {
 public:
  // Fails for a malformed pattern: an unclosed or empty class, a range whose
  // ends are reversed or missing, or a trailing `\`.
  static Result<FilePattern> Parse(std::string_view pattern);

  bool Matches(std::string_view name) const;

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  bool ClassMatches(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
};

}  // namespace vexa::compliance
