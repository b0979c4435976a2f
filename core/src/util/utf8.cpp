/*
 * Decodes, checks, repairs and measures UTF-8 text. decode_utf8 is the base: validation, lossy
 * decoding, counting and boundary search all advance by the length it returns, which is at least
 * one even for bad bytes, so their loops end and agree on what one character is. append_utf8 is
 * the encoding side, and pop_char works on raw bytes without decoding.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orvik::util {

namespace {

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Reads text[pos] unchecked, so pos must lie inside the text.
Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t need;
    char32_t value;
    // The second byte's range is narrower for some leads: it rules out overlong
    // forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only begin overlong forms, so they fall to the last branch with stray
    // continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {kReplacementChar, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // The text ends inside the character: E6 97 at the end gives length 2, invalid.
        if (pos + i >= text.size()) return {kReplacementChar, i, false};
        const unsigned char next = byte(i);
        const bool in_range = i == 1 ? (next >= low && next <= high) : is_continuation(next);
        // The offending byte is not counted, as it may start a character itself: E2 followed by
        // "(" gives length 1, and "(" is decoded next.
        if (!in_range) return {kReplacementChar, i, false};
        // Each continuation byte adds six bits: C2 9B starts with 2, and (2 << 6) | 0x1B is 0x9B.
        value = (value << 6) | (next & 0x3F);
    }
    return {value, need + 1, true};
}

std::size_t find_invalid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII runs are the common case (JSON payloads, source files): skip
        // them eight bytes at a time.
        while (pos + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + pos, 8);
            // Tests the top bit of all eight bytes at once, so byte order does not matter.
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
        }
        if (pos >= text.size()) break;
        // The word test only says that some byte among the eight is not ASCII, and a tail under
        // eight bytes skips it, so this byte may still be ASCII.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Step step = decode_utf8(text, pos);
        if (!step.valid) return pos;
        pos += step.length;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) { return find_invalid_utf8(text) == std::string_view::npos; }

std::string from_utf8_lossy(std::string_view bytes) {
    std::size_t bad = find_invalid_utf8(bytes);
    if (bad == std::string_view::npos) return std::string(bytes);
    std::string out(bytes.substr(0, bad));
    // Only a first estimate: one bad byte can become the three bytes of U+FFFD.
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = bad; pos < bytes.size();) {
        const Utf8Step step = decode_utf8(bytes, pos);
        if (step.valid)
            out.append(bytes.substr(pos, step.length));
        else
            append_utf8(out, kReplacementChar);
        pos += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos).length;
    return count;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    // A character is at most four bytes: look back that far for the one that holds `index`.
    const std::size_t from = index >= 3 ? index - 3 : 0;
    // The start may fall inside a character; its continuation bytes then decode as invalid steps
    // of length 1 until the next lead byte. For "a" C3 A9 and index 2, the step at 1 would reach
    // 3, so 1 is returned.
    for (std::size_t pos = from; pos < index;) {
        const std::size_t length = decode_utf8(text, pos).length;
        if (pos + length > index) return pos;
        pos += length;
    }
    return index;
}

// Text made only of continuation bytes ends up empty.
void pop_char(std::string& text) {
    while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((last & 0xC0) != 0x80) return;
    }
}

}  // namespace orvik::util
