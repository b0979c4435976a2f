// Text helpers shared by the file tools.
#include "tools/text.hpp"

#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::tools {

bool is_valid_utf8(std::string_view bytes) { return util::is_valid_utf8(bytes); }

std::string_view trim_unicode_space(std::string_view text) { return util::trim_white_space(text); }

}  // namespace orvik::tools
