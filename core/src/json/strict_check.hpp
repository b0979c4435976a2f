// The strict JSON reader's checks alone: for a caller that decodes the values itself and
// would not hold a second copy of a long text as a tree.
#pragma once

#include <expected>
#include <string_view>

#include "json/strict_reader.hpp"

namespace orvik::json {

// What parse_strict accepts and fails on, the same errors, without keeping string values.
std::expected<void, ParseError> check_strict(std::string_view text, const ParseOptions& options = {});

}  // namespace orvik::json
