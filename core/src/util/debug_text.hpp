// The quoted debug form of a text, as debug texts of values and decisions show it.
#pragma once

#include <string>
#include <string_view>

namespace orvik::util {

// The text in double quotes, with escapes for quotes, backslashes, control
// characters and invisible ones (`\u{200b}`); other characters as they are.
std::string debug_quote(std::string_view text);

}  // namespace orvik::util
