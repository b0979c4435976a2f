// Replacing the occurrences of a string in a text.
#pragma once

#include <string>
#include <string_view>

namespace orvik::util {

// Which occurrences are replaced, and how far each one reaches.
struct ReplaceOptions {
    // Every occurrence, or only the first.
    bool all = true;
    // An occurrence also takes the characters next to it for which `grows`
    // holds, on the sides asked for (a secret takes the rest of its token);
    // never what an earlier occurrence already took.
    bool (*grows)(char) = nullptr;
    bool grow_left = false;
    bool grow_right = false;
};

// `text` with the occurrences of `needle`, found left to right without
// overlapping, replaced by `with`; unchanged when `needle` is empty.
std::string replace_occurrences(std::string_view text, std::string_view needle, std::string_view with,
                                const ReplaceOptions& options = {});

}  // namespace orvik::util
