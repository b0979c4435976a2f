/*
 * Cuts UTF-8 text to a limit in characters, UTF-16 units or bytes by finding a prefix that ends
 * between decoding steps; the string_view results point into the caller's text, which must outlive
 * them.
 */
#include "util/truncate.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace orvik::util {

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count)
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos).length;
    return text.substr(0, pos);
}

std::string_view truncate_utf16_units(std::string_view text, std::size_t max_units) {
    std::size_t pos = 0, units = 0;
    while (pos < text.size()) {
        const auto step = decode_utf8(text, pos);
        // U+1F600 takes two units, so with one unit left the loop stops before it.
        const std::size_t width = step.code_point > 0xFFFF ? 2 : 1;
        if (units + width > max_units) break;
        units += width;
        pos += step.length;
    }
    return text.substr(0, pos);
}

std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes) {
    return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::string truncate_output(std::string_view text) {
    const auto kept = truncate_chars(text, kOutputCharLimit);
    // The kept part is a prefix, so equal sizes mean nothing was cut.
    if (kept.size() == text.size()) return std::string(text);
    return fmt::format("{}\n<truncated output after {} chars>", kept, kOutputCharLimit);
}

}  // namespace orvik::util
