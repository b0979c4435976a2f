// The scan that finds secrets by their names, options, URLs and token formats.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sanitize/rule_set.hpp"

namespace orvik::sanitize::detail {

// One left-to-right scan, linear in the text's length, that collects the
// ranges of the text that are secrets, appended to `out`.
void scan_secret_spans(std::string_view text, std::vector<SecretSpan>& out);

// The text with each run of overlapping or touching spans as one "<SECRET>";
// nothing when there are none.
std::optional<std::string> mask_spans(std::string_view text, std::vector<SecretSpan> spans);

}  // namespace orvik::sanitize::detail
