// Small UTF-8 and line helpers the prompt sections share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::prompt {

bool is_valid_utf8(std::string_view bytes);
// Each invalid sequence (a bad lead byte and the continuation bytes after it) becomes one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view utf8);
// Cut at every "\n", dropping a "\r" before it; a trailing "\n" adds no empty line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace orvik::prompt
