// A strict reader of small YAML documents (front matter) into a tree, and typed reads of a top-level mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::yaml {

// Where a node starts in the text, both counted from 1.
struct Mark {
    std::size_t line = 1;
    std::size_t column = 1;
};

// One node of a parsed document. Aliases share the node of their anchor, so
// a document of aliases never grows beyond its text.
struct Node {
    enum class Kind { Scalar, Sequence, Mapping };
    Kind kind = Kind::Scalar;
    // The scalar's text; empty for collections.
    std::string value;
    // Written without quotes or a block indicator: only plain scalars can mean null, a boolean or a number.
    bool plain = false;
    Mark mark;
    // Sequence items; for a mapping its keys and values alternating.
    std::vector<std::shared_ptr<const Node>> items;

    // A plain "", "~" or null (in any of YAML's three spellings).
    bool is_null() const;
};
using NodePtr = std::shared_ptr<const Node>;

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack when the tree is freed.
inline constexpr std::size_t kMaxDepth = 64;

// Why a text is not one readable document.
struct ParseError {
    enum class Kind { InvalidUtf8, Syntax, MoreThanOneDocument, UnknownAlias, TooDeep };
    Kind kind = Kind::Syntax;
    // libyaml's own words for a syntax error (may be empty), without context or position.
    std::string problem;
    // The whole text, for a syntax error ending "at line L column C".
    std::string message;
};

// The root of the one document in `text`, or nullptr when there is none
// (empty text, only blanks or comments). Fails on text that is not UTF-8,
// YAML errors, more than one document, unknown aliases and deep nesting.
// An anchor names its collection only once the collection is complete, so
// an alias inside its own anchored node is unknown: no node can hold itself.
std::expected<NodePtr, ParseError> parse_tree(std::string_view text);

// parse_tree with the error's message, which ends "at line L column C".
std::expected<NodePtr, std::string> parse_document(std::string_view text);

// The entries of one mapping, read the way a typed record is read: keys are
// texts, none repeats, and a null value is the same as a missing key. The
// typed reads fail with "{key}: invalid type: ..., expected ... at line L column C".
class Mapping {
public:
    // `text` parsed as a mapping. An empty document or a null root reads as
    // a mapping without entries; any other root fails with
    // "invalid type: {what it is}, expected {expected}".
    static std::expected<Mapping, std::string> parse(std::string_view text, std::string_view expected);
    static std::expected<Mapping, std::string> from_node(const NodePtr& node, std::string_view expected);

    // Present and not null, in document order.
    const std::vector<std::pair<std::string, NodePtr>>& entries() const { return entries_; }
    // The value under `key`, or nullptr when it is missing or null.
    const Node* find(std::string_view key) const;

    // Any scalar but null reads as its text.
    std::expected<std::optional<std::string>, std::string> string(std::string_view key) const;
    // A sequence of non-null scalars.
    std::expected<std::optional<std::vector<std::string>>, std::string> string_list(std::string_view key) const;
    // A plain true or false (also True, TRUE, False, FALSE).
    std::expected<std::optional<bool>, std::string> boolean(std::string_view key) const;
    // A plain decimal, 0x hexadecimal or 0o octal number from 0 to 2^64-1.
    std::expected<std::optional<std::uint64_t>, std::string> unsigned_integer(std::string_view key) const;

private:
    std::vector<std::pair<std::string, NodePtr>> entries_;
};

// "scalar \"text\"", "sequence", "mapping", "null", "boolean `true`", "integer `3`": what a node is, for messages.
std::string describe(const Node& node);

}  // namespace orvik::yaml
