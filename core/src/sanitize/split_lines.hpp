// Secrets split over lines: wrapped keys and header-less PEM bodies, JWTs in parts, and secret columns of tables.
#pragma once

#include <string_view>
#include <vector>

#include "sanitize/rule_set.hpp"

namespace orvik::sanitize::detail {

// The spans of secrets that stand on several lines: a block of base64 lines
// of one width (two or more, at least 40 wide; the last may be shorter),
// which is a key's body wrapped at a fixed width with or without its PEM
// header; a JSON Web Token whose parts stand on separate lines; and the cells
// of a tab- or comma-separated table under a header cell that names a secret.
// Linear in the text's length.
void split_line_spans(std::string_view text, std::vector<SecretSpan>& out);

}  // namespace orvik::sanitize::detail
