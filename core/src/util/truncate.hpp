// Shortening text without splitting a UTF-8 character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::util {

// The first `max_chars` characters (scalar values) of the text, or all of it.
// An ill-formed subpart counts as one character and is never split.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);
// The first characters of the text that take at most `max_units` UTF-16 code
// units (two for a character past U+FFFF), as a page's script counts; a pair
// is never split.
std::string_view truncate_utf16_units(std::string_view text, std::size_t max_units);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes);

// The bounds on what a command run for the model (a shell tool, a hook, a plugin
// tool) hands back: the bytes kept of each output stream while it runs (more
// than kOutputCharLimit characters can take, so the shown text is the same,
// while `yes` cannot fill memory), and the characters of each text shown.
inline constexpr std::size_t kKeptOutputBytes = std::size_t(1) << 20;
inline constexpr std::size_t kOutputCharLimit = 20000;

// The text cut to kOutputCharLimit characters, with a note when it was longer.
std::string truncate_output(std::string_view text);

}  // namespace orvik::util
