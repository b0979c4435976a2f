// parse_bash and the two tree and text helpers shared by the Bash analyses.
#include "bash_security/syntax_node.hpp"

#include <algorithm>

#include "bash_security/tree_sitter_parse.hpp"
#include "util/utf8.hpp"

extern "C" const TSLanguage* tree_sitter_bash();

namespace orvik::bash_security {

namespace {

// Deeper than any command the analyses can accept. Below this a subtree
// becomes one childless "ERROR" node, which the analysis refuses: every walk
// over the tree (and its destruction) recurses once per level, and every
// level copies its text, so a hostile "ls && ls && ..." or "$($($(..." would
// otherwise exhaust the stack or take time and memory quadratic in its length.
constexpr unsigned kMaxDepth = 200;

SyntaxNode convert(TSNode node, std::string_view source, unsigned depth) {
    SyntaxNode out;
    out.start_byte = ts_node_start_byte(node);
    out.end_byte = ts_node_end_byte(node);
    const std::size_t begin = std::min<std::size_t>(out.start_byte, source.size());
    const std::size_t end = std::clamp<std::size_t>(out.end_byte, begin, source.size());
    out.text = util::from_utf8_lossy(source.substr(begin, end - begin));
    out.named = ts_node_is_named(node);
    out.has_error = ts_node_has_error(node);
    if (depth >= kMaxDepth) {
        out.kind = "ERROR";
        out.named = out.has_error = true;
        return out;
    }
    const std::uint32_t count = ts_node_child_count(node);
    out.children.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        out.children.push_back(convert(ts_node_child(node, i), source, depth + 1));
    out.kind = ts_node_type(node);
    return out;
}

}  // namespace

std::optional<SyntaxNode> parse_bash(std::string_view command) {
    auto attempt = parse_with(tree_sitter_bash(), command);
    if (!attempt.tree) return std::nullopt;
    return convert(ts_tree_root_node(attempt.tree.get()), command, 0);
}

const SyntaxNode* find_node_of_kind(const SyntaxNode& node, std::string_view kind) {
    for (const auto& child : node.children) {
        if (child.kind == kind) return &child;
        if (const auto* hit = find_node_of_kind(child, kind)) return hit;
    }
    return nullptr;
}

std::string_view strip_matching_quotes(std::string_view text) {
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace orvik::bash_security
