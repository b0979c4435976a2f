// The strict JSON reader: exactly one value, positions in errors, optional duplicate-key rejection.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace orvik::json {

struct ParseOptions {
    // A key met twice in one object fails with "duplicate field `{key}`"; otherwise the last one wins.
    bool reject_duplicate_keys = false;
    // Deeper nesting fails with "recursion limit exceeded" instead of exhausting the stack.
    std::size_t max_depth = 128;
};

// Where reading stopped and why. Lines and columns are 1-based and count
// bytes; column 0 means an empty line (empty input).
struct ParseError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "{message} at line {line} column {column}"
    std::string to_string() const;
    bool operator==(const ParseError&) const = default;
};

// Reads exactly one JSON value, white space around it allowed. Rejects a byte
// order mark, text after the value, ill-formed UTF-8 and lone surrogate
// escapes. Integers become unsigned or signed integers when they fit, other
// numbers doubles.
std::expected<nlohmann::json, ParseError> parse_strict(std::string_view text, const ParseOptions& options = {});

}  // namespace orvik::json
