// UTF-8 checking and lossy decoding (each maximal ill-formed subpart becomes U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace orvik::deepseek {

bool is_valid_utf8(std::string_view bytes) noexcept;
// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace orvik::deepseek
