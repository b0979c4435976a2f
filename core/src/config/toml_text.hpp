// TOML spellings shared by the configuration reader and writer: keys and basic strings.
#pragma once

#include <string>
#include <string_view>

namespace orvik::config {

// A key as TOML text: bare when it is non-empty ASCII letters, digits, '_' and '-', else quoted.
std::string toml_key(std::string_view key);

// A double-quoted TOML basic string with escapes for '"', '\\' and control characters.
std::string toml_basic_string(std::string_view text);

}  // namespace orvik::config
