// Secrets under their names in other languages and scripts ("Passwort lautet: X", "пароль: X", "密码：X").
#pragma once

#include <string_view>
#include <vector>

#include "sanitize/rule_set.hpp"

namespace orvik::sanitize::detail {

// The value after a separator (':', '=', the full-width colon) whose name,
// before it and an optional linking word ("lautet", "est", "is"), says
// password, secret, token or key in one of the languages of the table in
// other_languages.cpp, in words ("mot de passe") or in another script
// ("пароль", "パスワード"). Only for a text that holds a byte of another
// script; the scan's pairs ask named_in_other_language for ASCII text.
// Linear in the text's length: only the separators are looked at, and only
// names ending in their byte are compared.
void other_language_spans(std::string_view text, std::vector<SecretSpan>& out);

// Whether the separator at `sep` follows such a name (and an optional linking word).
bool named_in_other_language(std::string_view text, std::size_t sep);

}  // namespace orvik::sanitize::detail
