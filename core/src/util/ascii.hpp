// ASCII-only text helpers: C-locale white space, case folding and comparison.
#pragma once

#include <string>
#include <string_view>

namespace orvik::util {

// Space, tab, line feed, vertical tab, form feed or carriage return.
bool is_ascii_space(char c);
// The text without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view text);
// Whether the text is empty or only ASCII white space.
bool is_ascii_blank(std::string_view text);

// Equal when A-Z are taken as a-z; every other byte compares as itself.
bool ascii_iequal(std::string_view a, std::string_view b);
// The text with A-Z lowered; other bytes (UTF-8 included) unchanged.
std::string ascii_lower(std::string_view text);
// Same into a caller's buffer, which ends up exactly text.size() long.
void ascii_lower_into(std::string_view text, std::string& out);

}  // namespace orvik::util
