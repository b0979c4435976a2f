// ICU is opened on first use instead of by the dynamic loader: its code and 30 MB of tables
// cost start-up several milliseconds, and the first model request needs none of it.
#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <array>
#include <mutex>
#include <utility>

#include "util/dynamic_library.hpp"
#include "util/utf8.hpp"

namespace orvik::util {
namespace {

struct Icu {
    decltype(&::u_strFromUTF8WithSub) from_utf8 = nullptr;
    decltype(&::u_strToUTF8WithSub) to_utf8 = nullptr;
    decltype(&::u_strToLower) to_lower = nullptr;
    decltype(&::u_hasBinaryProperty) has_binary_property = nullptr;
    decltype(&::u_charType) char_type = nullptr;
    decltype(&::u_getIntPropertyValue) int_property = nullptr;
    bool ok = false;
};

// Without ICU, text outside ASCII is left as it is and counts as neither letter nor number.
const Icu& icu() {
    static std::once_flag once;
    static Icu api;
    std::call_once(once, [] {
        const std::array sonames = {"libicuuc.so." ORVIK_EXPANDED_TEXT(U_ICU_VERSION_MAJOR_NUM)};
        // The versioned names the ICU headers give every function (u_charType_72).
        const std::array symbols = {
            library_symbol(ORVIK_EXPANDED_TEXT(u_strFromUTF8WithSub), api.from_utf8),
            library_symbol(ORVIK_EXPANDED_TEXT(u_strToUTF8WithSub), api.to_utf8),
            library_symbol(ORVIK_EXPANDED_TEXT(u_strToLower), api.to_lower),
            library_symbol(ORVIK_EXPANDED_TEXT(u_hasBinaryProperty), api.has_binary_property),
            library_symbol(ORVIK_EXPANDED_TEXT(u_charType), api.char_type),
            library_symbol(ORVIK_EXPANDED_TEXT(u_getIntPropertyValue), api.int_property),
        };
        api.ok = try_bind_library(sonames, symbols).has_value();
    });
    return api;
}

// Runs an ICU conversion into `out`, growing it once when ICU reports the length it needs.
template <class Out, class Convert>
bool convert_into(Out& out, std::size_t first_guess, Convert convert) {
    out.resize(first_guess);
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = convert(out.data(), static_cast<int32_t>(out.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        error = U_ZERO_ERROR;
        length = convert(out.data(), static_cast<int32_t>(out.size()), &error);
    }
    if (U_FAILURE(error)) return false;
    out.resize(static_cast<std::size_t>(length));
    return true;
}

std::string ascii_lower(std::string_view utf8) {
    std::string out(utf8);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
    bool ascii = true;
    for (unsigned char c : utf8)
        if (c >= 0x80) { ascii = false; break; }
    // ASCII text, most prompts, never opens ICU.
    if (ascii) return ascii_lower(utf8);
    const Icu& api = icu();
    if (!api.ok) return ascii_lower(utf8);
    const auto size = static_cast<int32_t>(utf8.size());
    std::u16string text, lower;
    std::string out;
    // The root locale: the full mappings, none of a language's own (Turkish dotless i).
    const bool converted =
        convert_into(text, utf8.size(), [&](UChar* dest, int32_t capacity, UErrorCode* error) {
            int32_t length = 0;
            api.from_utf8(dest, capacity, &length, utf8.data(), size, 0xFFFD, nullptr, error);
            return length;
        }) &&
        convert_into(lower, text.size(), [&](UChar* dest, int32_t capacity, UErrorCode* error) {
            return api.to_lower(dest, capacity, text.data(), static_cast<int32_t>(text.size()), "", error);
        }) &&
        convert_into(out, lower.size() * 3, [&](char* dest, int32_t capacity, UErrorCode* error) {
            int32_t length = 0;
            api.to_utf8(dest, capacity, &length, lower.data(), static_cast<int32_t>(lower.size()), 0xFFFD, nullptr,
                        error);
            return length;
        });
    return converted ? out : ascii_lower(utf8);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(char32_t c) {
    if (is_white_space(c) || c == 0x2800 || c == 0x3164 || c == 0xFFA0 || c == 0x115F || c == 0x1160) return true;
    if (c < 0xAD) return false;
    const Icu& api = icu();
    if (api.ok) return api.has_binary_property(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    // The property's ranges, for a machine without ICU.
    static constexpr std::pair<char32_t, char32_t> kIgnorable[] = {
        {0xAD, 0xAD},     {0x34F, 0x34F},     {0x61C, 0x61C},     {0x17B4, 0x17B5},   {0x180B, 0x180F},
        {0x200B, 0x200F}, {0x202A, 0x202E},   {0x2060, 0x206F},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
        {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& [first, last] : kIgnorable)
        if (c >= first && c <= last) return true;
    return false;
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
    const Icu& api = icu();
    if (!api.ok) return false;
    const auto cp = static_cast<UChar32>(c);
    if (api.has_binary_property(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = api.char_type(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

int terminal_columns(char32_t c) {
    // Below the combining marks every printable character takes one cell; typed text mostly stays there.
    if (c < 0x300) return 1;
    const Icu& api = icu();
    if (!api.ok) return 1;
    const auto cp = static_cast<UChar32>(c);
    const auto type = api.char_type(cp);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
    // Hangul vowel and final-consonant jamo join the syllable before them.
    if (c >= 0x1160 && c <= 0x11FF) return 0;
    const auto width = api.int_property(cp, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace orvik::util
