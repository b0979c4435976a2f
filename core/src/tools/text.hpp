// Text helpers shared by the file tools: UTF-8 checks, Unicode white space
// and character-counted prefixes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::tools {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

// The number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// The first `n` code points of valid UTF-8 text.
std::string_view prefix_chars(std::string_view text, std::size_t n);

}  // namespace orvik::tools
