// Shortening text without splitting a UTF-8 character.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvik::util {

// The first `max_chars` characters (scalar values) of the text, or all of it.
// An ill-formed subpart counts as one character and is never split.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace orvik::util
