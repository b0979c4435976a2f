// The owned Bash syntax tree: one tree-sitter parse copied out into plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::bash_security {

// One node of a parsed command, owning its texts and children, so the tree
// outlives the parser and the command text. `kind` is the grammar's type name
// (for anonymous tokens the token itself, such as ">" or "&&").
struct SyntaxNode {
    std::string kind;
    std::string text;  // the covered bytes, invalid UTF-8 replaced by U+FFFD
    std::vector<SyntaxNode> children;
    std::uint32_t start_byte = 0;
    std::uint32_t end_byte = 0;
    // A named grammar node rather than an anonymous token.
    bool named = false;
    // The node's subtree holds a syntax error (an ERROR or MISSING node).
    bool has_error = false;
};

// Parses the text as given (untrimmed) with a fresh parser; nothing when the
// grammar cannot be used or no tree comes back.
std::optional<SyntaxNode> parse_bash(std::string_view command);

// The first descendant (depth first, source order, parents before children)
// of the given kind; the starting node itself is not tested.
const SyntaxNode* find_node_of_kind(const SyntaxNode& node, std::string_view kind);

// The text between one pair of matching surrounding quotes ('...' or "..."),
// else the text unchanged. Nothing inside is unescaped.
std::string_view strip_matching_quotes(std::string_view text);

}  // namespace orvik::bash_security
