// ASCII-only text helpers: C-locale white space, case folding, comparison and hex digits.
#pragma once

#include <string>
#include <string_view>

namespace orvik::util {

// Space, tab, line feed, vertical tab, form feed or carriage return.
bool is_ascii_space(char c);
// The text without ASCII white space at either end, or at its start.
std::string_view trim_ascii_space(std::string_view text);
std::string_view trim_ascii_space_start(std::string_view text);
// A header line or value without the spaces and tabs around it (HTTP's
// optional white space) and the line ending after it.
std::string_view trim_ows(std::string_view text);
// Whether a comma-separated list (an HTTP field value such as "keep-alive, Upgrade")
// holds `token` as one of its items, taken without the white space around them and
// compared without case.
bool has_list_token(std::string_view list, std::string_view token);
// Whether the text is empty or only ASCII white space.
bool is_ascii_blank(std::string_view text);

// Equal when A-Z are taken as a-z; every other byte compares as itself.
bool ascii_iequal(std::string_view a, std::string_view b);
// The text with A-Z lowered; other bytes (UTF-8 included) unchanged.
std::string ascii_lower(std::string_view text);
// Same into a caller's buffer, which ends up exactly text.size() long.
void ascii_lower_into(std::string_view text, std::string& out);

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr bool is_ascii_hex_digit(char c) { return hex_digit_value(c) >= 0; }

}  // namespace orvik::util
