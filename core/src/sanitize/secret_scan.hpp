// The scan that finds secrets by their names, options, URLs and token formats.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sanitize/rule_set.hpp"

namespace orvik::sanitize::detail {

// One left-to-right scan that collects the ranges of the text that are
// secrets, together with `found` (the rule table's findings), and masks each
// run of them as one "<SECRET>". Nothing when the text holds no secret.
std::optional<std::string> scan_secrets(std::string_view text, const std::vector<SecretSpan>& found);

}  // namespace orvik::sanitize::detail
