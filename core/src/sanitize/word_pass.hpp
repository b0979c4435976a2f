// The pass that cuts a text into words and sends each through the URL and e-mail word sanitisers.
#pragma once

#include <string>
#include <string_view>

namespace orvik::sanitize::detail {

enum class Spacing { Flatten, Keep };

// Every word through the URL and e-mail word passes; the white space between
// words is either kept as it stands or becomes one space (none at either end).
std::string sanitize_words(std::string_view text, Spacing spacing);

}  // namespace orvik::sanitize::detail
