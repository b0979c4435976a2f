// UTF-8 validation, lossy decoding and character boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::util {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoding step at a byte offset. For an ill-formed sequence, `length` is
// its maximal subpart (the bytes that one U+FFFD replaces, at least one).
struct Utf8Step {
    char32_t code_point;  // kReplacementChar when !valid
    std::size_t length;
    bool valid;
};

// Decodes the scalar value starting at `pos` (< text.size()).
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
// Byte offset of the first ill-formed sequence, or npos.
std::size_t find_invalid_utf8(std::string_view text);
// Valid text unchanged; each maximal ill-formed subpart becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
// Appends the encoding of a scalar value; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);
// Number of characters (scalar values); an ill-formed subpart counts as one, as after lossy decoding.
std::size_t count_chars(std::string_view text);
// The largest offset <= index where the text can be cut without splitting a character.
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
// Removes the last character: the trailing continuation bytes and the byte before them.
void pop_char(std::string& text);

}  // namespace orvik::util
