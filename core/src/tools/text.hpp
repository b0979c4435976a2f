// Text helpers shared by the file tools: UTF-8 checks, line splitting,
// Unicode white space and character-counted prefixes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::tools {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Lines of a text: cut after each line feed, a carriage return right before
// the line feed dropped with it; a final piece without a line feed counts
// when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

// The number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// The first `n` code points of valid UTF-8 text.
std::string_view prefix_chars(std::string_view text, std::size_t n);

}  // namespace orvik::tools
