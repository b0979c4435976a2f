// The strict JSON reader: exactly one value, positions in errors, optional duplicate-key rejection.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvik::json {

struct ParseOptions {
    // A key met twice in one object fails with "duplicate field `{key}`"; otherwise the last one wins.
    bool reject_duplicate_keys = false;
    // Deeper nesting fails with "recursion limit exceeded" instead of exhausting the stack.
    std::size_t max_depth = 128;
};

// For text from outside orvik (a model's reply, a page, a browser, a network reply): the library copies,
// compares and writes the tree it becomes recursively, so its depth is bounded as hand-written files' is.
inline constexpr ParseOptions kOutsideText{.reject_duplicate_keys = false, .max_depth = 128};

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

// A document read together with where each of its values ends, for decoders
// of typed records that report their own errors at the value concerned.
// Values are addressed by JSON pointer ("" the root, "/hooks/Stop/0").
class LocatedDocument {
public:
    // A key met again in one object (the later value won in `value`).
    struct Repeat {
        std::string object;  // pointer of the object
        std::string key;
        std::size_t offset;  // the repeated key's closing quote
    };

    nlohmann::json value;
    std::vector<Repeat> repeats;
    std::string text;                                   // the text read
    std::unordered_map<std::string, std::size_t> ends;  // pointer -> offset just past the value

    // `message` placed at the last byte of the value at `pointer` (the start when unknown).
    ParseError error_at(std::string message, const std::string& pointer) const;
    ParseError error_at_offset(std::string message, std::size_t offset) const;
};

// parse_strict, keeping the positions; duplicates are kept as repeats unless rejected.
std::expected<LocatedDocument, ParseError> parse_located(std::string_view text, const ParseOptions& options = {});

// Appends "/" and `token` escaped as a JSON pointer's reference token (RFC 6901).
void append_pointer_token(std::string& pointer, std::string_view token);

// The line and column of byte `offset` of `text`, as the reader reports them.
ParseError locate_offset(std::string_view text, std::string message, std::size_t offset);

}  // namespace orvik::json
