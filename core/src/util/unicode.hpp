// Unicode text operations that need the full Unicode tables (ICU).
#pragma once

#include <string>
#include <string_view>

namespace orvik::util {

// Full Unicode lower-casing of UTF-8 text (locale-independent); invalid
// sequences become U+FFFD.
std::string to_lower(std::string_view utf8);

}  // namespace orvik::util
