// Checks on the raw Bash command text that need no parse (zsh forms, hidden characters), and on argument texts.
#pragma once

#include <string_view>

namespace orvik::bash_security {

// A character below U+0020 other than tab and line feed (carriage return included).
bool has_control_characters(std::string_view text);
// U+00A0, U+1680, U+2000..U+200B, U+2028, U+2029, U+202F, U+205F, U+3000 or U+FEFF.
bool has_invisible_whitespace(std::string_view text);
// "=" then a letter or "_", at the start or after a tab, space, "&", ";" or "|".
bool has_zsh_equals_expansion(std::string_view text);
// A backslash before a space or tab, or before a line feed that does not
// follow a blank, a line feed or the start (a plain line continuation).
bool has_escaped_whitespace(std::string_view text);

// A shell variable name: letters, digits and "_", not starting with a digit.
bool is_identifier(std::string_view name);

// A path on another computer, which a read connects to (handing it the
// user's Windows credentials): two leading slashes or backslashes, as in
// \\host\share or //host/share, which takes in every \\?\ and \\.\ device
// path (they can name another computer), and \??\ paths. Also
// found after "name=" or "-Name:", after "::" (a provider prefix) and in any
// item of a comma-separated list.
bool names_another_computer(std::string_view argument);

}  // namespace orvik::bash_security
