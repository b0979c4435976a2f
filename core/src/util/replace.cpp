// Replacing the occurrences of a string in a text.
#include "util/replace.hpp"

namespace orvik::util {

std::string replace_occurrences(std::string_view text, std::string_view needle, std::string_view with,
                                const ReplaceOptions& options) {
    // An empty needle is found at every position and would never move the search on, so it counts
    // as not found.
    std::size_t at = needle.empty() ? std::string_view::npos : text.find(needle);
    if (at == std::string_view::npos) return std::string(text);
    const bool left = options.grows && options.grow_left;
    const bool right = options.grows && options.grow_right;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (; at != std::string_view::npos; at = text.find(needle, pos)) {
        std::size_t begin = at, end = at + needle.size();
        if (left)
            while (begin > pos && options.grows(text[begin - 1])) --begin;
        if (right)
            while (end < text.size() && options.grows(text[end])) ++end;
        out.append(text.substr(pos, begin - pos));
        out.append(with);
        // The search resumes after the grown end, so a swallowed occurrence is not replaced again:
        // in "keyzkey", growing right over letters takes the first match to 7, and one replacement
        // stands for both.
        pos = end;
        if (!options.all) break;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace orvik::util
