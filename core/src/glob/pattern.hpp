// Glob pattern syntax: one compiled matcher per path component, with the
// syntax errors and positions the tools report to the model.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::glob {

// A pattern that cannot be parsed; position counts characters (code points)
// from the start of the whole pattern text.
struct PatternError {
    std::size_t position = 0;
    std::string reason;

    std::string display() const;
};

inline constexpr std::string_view kInvalidRange = "invalid range pattern";
inline constexpr std::string_view kInvalidWildcards = "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kRecursiveComponent = "recursive wildcards must form a single path component";

// One path component of a pattern: a literal name, `**`, or a wildcard
// pattern made of `*`, `?`, `[...]`, `[!...]` and literal characters.
// Matching is case-sensitive and a leading dot needs no special match.
class ComponentPattern {
public:
    enum class Kind { Literal, Recursive, Wildcard };

    struct Token {
        enum class Type { Text, AnyChar, AnySequence, Class };
        Type type = Type::Text;
        std::string text;                               // Text
        bool negated = false;                           // Class
        std::vector<std::pair<char32_t, char32_t>> ranges;  // Class, inclusive
    };

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    bool matches(std::string_view name) const;

    // Parses one component; `offset` is the component's character position
    // in the whole pattern, used for error positions.
    static std::expected<ComponentPattern, PatternError> parse(std::string_view component, std::size_t offset);

private:
    Kind kind_ = Kind::Literal;
    std::string text_;
    std::vector<Token> tokens_;
};

// A whole glob pattern split on '/': whether it starts at the root, its
// literal leading components (the walk's base) and the rest.
struct Pattern {
    bool absolute = false;
    std::vector<std::string> base;          // literal components before the first wildcard
    std::vector<ComponentPattern> rest;     // from the first wildcard component on
    // The text ends in '/': only folders (or links to them) match, as in a shell.
    bool dirs_only = false;

    // The base as a path text: "/a/b", "a/b", "/" or "".
    std::string base_path() const;
};

std::expected<Pattern, PatternError> parse_pattern(std::string_view text);

// `dir/**/*`, with `dir` taken literally whatever characters it holds: every
// entry below the folder.
Pattern everything_under(std::string_view dir);

// Whether a component text holds a wildcard character (`*`, `?` or `[`).
bool has_wildcard(std::string_view component);

}  // namespace orvik::glob
