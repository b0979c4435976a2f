// The quoted debug form of a text.
#include "util/debug_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace orvik::util {

namespace {

// Covers control characters, the soft hyphen, and zero-width, direction and separator characters.
// U+FFFD must stay out of this set: debug_quote gets it for ill-formed bytes and would otherwise
// print an escape instead of copying them.
bool is_unprintable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // A byte of ill-formed text counts as U+FFFD, so it is copied as it is.
        const Utf8Step step = decode_utf8(text, i);
        const char32_t cp = step.code_point;
        const std::size_t length = step.length;
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_unprintable(cp))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(text.substr(i, length));
        }
        // Steps over the whole character, so its later bytes are not decoded again. The loop ends
        // only if the length is never 0.
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace orvik::util
