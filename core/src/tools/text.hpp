// Text helpers shared by the file tools: the UTF-8 check and Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::tools {

bool is_valid_utf8(std::string_view bytes);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orvik::tools
