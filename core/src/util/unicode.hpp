// Unicode text operations that need the full Unicode tables (ICU).
#pragma once

#include <string>
#include <string_view>

namespace orvik::util {

// Full Unicode lower-casing of UTF-8 text (locale-independent); invalid
// sequences become U+FFFD.
std::string to_lower(std::string_view utf8);

// The White_Space property (space, tab, line breaks, NBSP, ideographic space...).
bool is_white_space(char32_t c);
// Whether the character draws nothing: White_Space, Default_Ignorable_Code_Point
// (zero-width and bidirectional controls among them), the braille blank U+2800
// and the Hangul fillers.
bool is_blank(char32_t c);
// The text without Unicode white space at either end, at its start, at its end.
std::string_view trim_white_space(std::string_view utf8);
std::string_view trim_white_space_start(std::string_view utf8);
std::string_view trim_white_space_end(std::string_view utf8);
// Alphabetic, or a number (decimal digit, letter number, other number).
bool is_alphanumeric(char32_t c);
// The cells a terminal gives the character: 2 for East Asian wide and fullwidth
// characters, 0 for combining marks and format characters, 1 otherwise.
int terminal_columns(char32_t c);

}  // namespace orvik::util
