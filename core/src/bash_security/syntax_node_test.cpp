/*
 * Exercises the copied-out Bash tree and its two helpers. The parse tests run real command strings
 * through the Bash grammar, so they depend on its kind names, such as "command" and
 * "file_redirect"; the search and quote tests use hand-built nodes and plain strings and need no
 * parser. An ASSERT stands before each use of a root or found node, so a failed parse ends that
 * test instead of crashing the run.
 */
#include "bash_security/syntax_node.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orvik::bash_security {
namespace {

// Holds only for valid UTF-8 input: the offsets count source bytes, and a replaced byte makes
// `text` longer than its slice.
void expect_slices(const SyntaxNode& node, std::string_view source) {
    EXPECT_EQ(node.text, source.substr(node.start_byte, node.end_byte - node.start_byte)) << node.kind;
    for (const auto& child : node.children) expect_slices(child, source);
}

TEST(ParseBash, NodeTextsAreSlicesOfTheUntrimmedInput) {
    const std::string source = "   cat a > b && echo 'x y'";
    auto root = parse_bash(source);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->kind, "program");
    expect_slices(*root, source);
    const auto* command = find_node_of_kind(*root, "command");
    ASSERT_NE(command, nullptr);
    // The three leading blanks are counted.
    EXPECT_EQ(command->start_byte, 3u);
}

TEST(ParseBash, AnonymousTokensAreChildren) {
    auto root = parse_bash("cat a > b");
    ASSERT_TRUE(root);
    const auto* redirect = find_node_of_kind(*root, "file_redirect");
    ASSERT_NE(redirect, nullptr);
    ASSERT_FALSE(redirect->children.empty());
    EXPECT_EQ(redirect->children.front().kind, ">");
    EXPECT_FALSE(redirect->children.front().named);
}

TEST(ParseBash, SyntaxErrorsStillGiveATree) {
    auto root = parse_bash("if then fi ((");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->has_error);
    EXPECT_NE(find_node_of_kind(*root, "ERROR"), nullptr);

    auto missing = parse_bash("cat x |");  // a MISSING node, no ERROR node
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->has_error);
}

TEST(ParseBash, InvalidUtf8BecomesReplacementCharacters) {
    auto root = parse_bash("echo \xff");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->text, "echo \xEF\xBF\xBD");
    // Five bytes of "echo " and one bad byte make 6, although `text` has grown to 8 bytes.
    EXPECT_EQ(root->end_byte, 6u);
}

TEST(FindNodeOfKind, DepthFirstParentsBeforeChildrenNeverItself) {
    SyntaxNode leaf_a{.kind = "x", .text = "a", .children = {}};
    SyntaxNode inner{.kind = "x", .text = "inner", .children = {leaf_a}};
    SyntaxNode later{.kind = "x", .text = "later", .children = {}};
    // The search goes down through "y" before it tries the sibling, so "inner" wins over "later".
    SyntaxNode root{.kind = "x", .text = "root", .children = {SyntaxNode{.kind = "y", .text = "", .children = {inner}}, later}};
    const auto* hit = find_node_of_kind(root, "x");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->text, "inner");
    EXPECT_EQ(find_node_of_kind(leaf_a, "x"), nullptr);
    EXPECT_EQ(find_node_of_kind(root, "z"), nullptr);
}

TEST(StripMatchingQuotes, OnlyOneMatchingOuterPair) {
    // A lone quote is too short to be a pair, and "'a'b'" loses its outer quotes although another
    // stands inside.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"'a b'", "a b"}, {"\"a\"", "a"}, {"''", ""},      {"\"\"", ""},   {"'", "'"},
        {"\"a'", "\"a'"}, {"a'b'", "a'b'"}, {"'a'b'", "a'b"}, {"plain", "plain"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_matching_quotes(in), out) << in;
}

}  // namespace
}  // namespace orvik::bash_security
