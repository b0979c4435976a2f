// The sanitiser's own placeholders, which no later pass may mask again.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace orvik::sanitize::detail {

constexpr std::string_view kSecret = "<SECRET>";

// The names inside our own placeholders, which a later pass must leave alone.
constexpr std::array<std::string_view, 7> kPlaceholderNames = {"PROJECT", "HOME",  "TMP",   "ENV_VALUE",
                                                               "QUERY",   "EMAIL", "SECRET"};

inline bool is_placeholder_name(std::string_view core) {
    return std::find(kPlaceholderNames.begin(), kPlaceholderNames.end(), core) != kPlaceholderNames.end();
}

// The length of the placeholder that starts at `at`, or 0.
inline std::size_t placeholder_at(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '<') return 0;
    for (auto name : kPlaceholderNames)
        if (text.substr(at + 1).starts_with(name) && at + 1 + name.size() < text.size() &&
            text[at + 1 + name.size()] == '>')
            return name.size() + 2;
    return 0;
}

}  // namespace orvik::sanitize::detail
