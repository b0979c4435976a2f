/*
 * Scans JSON text once, without recursion or a tree, and stops at the first bracket that exceeds
 * the limit. The loop alternates between a stretch outside strings, where brackets change the
 * depth, and one string, which is skipped whole.
 */
#include "json/nesting.hpp"

#include <algorithm>

namespace orvik::json {

bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Outside strings every bracket counts.
        const std::size_t quote = std::min(text.find('"', i), text.size());
        for (; i < quote; ++i) {
            const char c = text[i];
            if (c == '[' || c == '{') {
                if (++depth > limit) return true;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
        }
        // Inside a string: to its closing quote, past escaped characters.
        for (i = text.find_first_of("\"\\", i + 1); i < text.size() && text[i] == '\\';)
            i = text.find_first_of("\"\\", i + 2);
        // Covers text with no further quote as well as an unterminated string, since npos is never
        // below text.size().
        if (i >= text.size()) break;
        ++i;
    }
    return false;
}

std::string too_deep_text(std::size_t limit) { return "nesting deeper than " + std::to_string(limit) + " levels"; }

}  // namespace orvik::json
