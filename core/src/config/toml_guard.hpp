// A scan in front of the TOML parser that refuses the characters toml++ cannot safely test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::config {

// Where and why a text is refused before it reaches toml++.
struct TomlGuardError {
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in characters
    std::string description;
};

// toml++ 3.3's whitespace test reaches an unreachable branch for most non-ASCII
// characters, so the parser must never be handed one where it asks "is this
// whitespace?". TOML allows non-ASCII only inside strings and comments; this
// refuses it elsewhere, and refuses the few places inside a multi-line basic
// string where the parser still asks (right after a backslash, and the first
// character after a line-ending backslash) for the characters it mishandles.
// Ill-formed UTF-8 is left to the parser, which refuses it where it stands.
std::optional<TomlGuardError> find_unsafe_toml_character(std::string_view text);

}  // namespace orvik::config
