// The byte classes the sanitiser's scans test at every byte, as tables.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvik::sanitize::detail {

// The classes of ASCII bytes the scans test at every byte, as one table.
enum CharBits : std::uint16_t {
    kAlpha = 1, kDigit = 2, kUpper = 4, kLower = 8, kTokenChar = 16, kNameChar = 32,
    kSchemeChar = 64, kBase64Char = 128, kSpace = 256, kBlank = 512, kQuote = 1024, kLineBreak = 2048,
};
constexpr std::array<std::uint16_t, 256> kCharBits = [] {
    std::array<std::uint16_t, 256> bits{};
    for (int c = 0; c < 128; ++c) {
        const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
        const bool alnum = upper || lower || digit;
        std::uint16_t b = 0;
        if (upper || lower) b |= kAlpha;
        if (digit) b |= kDigit;
        if (upper) b |= kUpper;
        if (lower) b |= kLower;
        if (alnum || c == '-' || c == '_') b |= kTokenChar | kNameChar;
        if (c == '.') b |= kNameChar;
        if (alnum || c == '+' || c == '.' || c == '-') b |= kSchemeChar;
        if (alnum || c == '/' || c == '+') b |= kBase64Char;
        if (c == ' ' || (c >= '\t' && c <= '\r')) b |= kSpace;
        if (c == ' ' || c == '\t') b |= kBlank;
        if (c == '"' || c == '\'' || c == '`') b |= kQuote;
        if (c == '\n' || c == '\r') b |= kLineBreak;
        bits[c] = b;
    }
    return bits;
}();
constexpr bool has(char c, std::uint16_t bits) { return kCharBits[static_cast<unsigned char>(c)] & bits; }

constexpr bool is_alpha(char c) { return has(c, kAlpha); }
constexpr bool is_digit(char c) { return has(c, kDigit); }
constexpr bool is_upper(char c) { return has(c, kUpper); }
constexpr bool is_lower(char c) { return has(c, kLower); }
constexpr bool is_alnum(char c) { return has(c, kAlpha | kDigit); }
constexpr bool is_token_char(char c) { return has(c, kTokenChar); }
constexpr bool is_name_char(char c) { return has(c, kNameChar); }
constexpr bool is_scheme_char(char c) { return has(c, kSchemeChar); }
constexpr bool is_quote(char c) { return has(c, kQuote); }
// A letter that prefixes a string literal: Python's b"", r"", u"", f"", SQL's N'' and E''.
constexpr bool is_string_prefix(char c) { return std::string_view("brufBRUFNnEe").find(c) != std::string_view::npos; }
constexpr bool is_blank(char c) { return has(c, kBlank); }
constexpr bool is_space(char c) { return has(c, kSpace); }
constexpr bool is_line_break(char c) { return has(c, kLineBreak); }
constexpr bool is_base64_char(char c) { return has(c, kBase64Char); }

// ASCII white space, and the bytes only URLs and e-mail addresses need.
enum ByteKind : std::uint8_t { kPlain, kWhite, kUrlOrEmail, kNonAscii };
constexpr std::array<std::uint8_t, 256> kByteKinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int b = 0x80; b < 0x100; ++b) kinds[b] = kNonAscii;
    for (int b = '\t'; b <= '\r'; ++b) kinds[b] = kWhite;
    kinds[' '] = kWhite;
    kinds[':'] = kinds['@'] = kUrlOrEmail;
    return kinds;
}();

// Where the word at `pos` ends: the first white space at or after it, or the
// text's end. Sixteen bytes are tested at once, as every scan reads every word.
inline std::size_t word_end(std::string_view text, std::size_t pos) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    for (; pos + 16 <= text.size(); pos += 16) {
        Bytes x;
        std::memcpy(&x, text.data() + pos, 16);
        const auto space = (x == ' ') | (x - '\t' <= '\r' - '\t');
        std::uint64_t halves[2];
        std::memcpy(halves, &space, 16);
        for (std::size_t half = 0; half < 2; ++half)
            if (halves[half])
                return pos + 8 * half +
                       static_cast<std::size_t>((std::endian::native == std::endian::little
                                                     ? std::countr_zero(halves[half])
                                                     : std::countl_zero(halves[half])) /
                                                8);
    }
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    return pos;
}

// Equality of the short words the scans compare at every word: most differ in length.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
    // b.size(): the literal's length, so the compare of a short constant word is inlined.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

}  // namespace orvik::sanitize::detail
