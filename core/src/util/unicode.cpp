#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/utf8.hpp"

namespace orvik::util {

std::string to_lower(std::string_view utf8) {
    bool ascii = true;
    for (unsigned char c : utf8)
        if (c >= 0x80) { ascii = false; break; }
    if (ascii) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const auto step = decode_utf8(utf8, begin);
        if (!step.valid || !is_white_space(step.code_point)) break;
        begin += step.length;
    }
    return utf8.substr(begin);
}

std::string_view trim_white_space_end(std::string_view utf8) {
    std::size_t end = utf8.size();
    while (end > 0) {
        const std::size_t start = floor_char_boundary(utf8, end - 1);
        const auto step = decode_utf8(utf8, start);
        if (!step.valid || start + step.length != end || !is_white_space(step.code_point)) break;
        end = start;
    }
    return utf8.substr(0, end);
}

std::string_view trim_white_space(std::string_view utf8) { return trim_white_space_end(trim_white_space_start(utf8)); }

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace orvik::util
