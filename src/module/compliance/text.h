// Text helpers of the baseline reports: full-width labels and fixed
// display-width columns (script output is cleaned with the common TrimString).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::compliance {

// Removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view text);

// Replaces every printable ASCII character by its full-width counterpart
// (U+FF01..U+FF5E) and a space by the ideographic space U+3000.
std::string ToFullWidth(std::string_view text);

// Display columns of a text: one per ASCII character, two per other character
// (a byte that is not UTF-8 counts as one such character).
std::size_t DisplayWidth(std::string_view text);

// Cuts the text to the longest leading run of whole characters that fits the
// columns, then pads it with spaces on the right to exactly that many columns.
std::string FitColumns(std::string_view text, std::size_t columns);

// Pads on the right with spaces to at least `min_chars` characters.
std::string PadRight(std::string_view text, std::size_t min_chars);

}  // namespace vexa::compliance
