/*
 * Exercises the YAML layer from two sides: Mapping::parse with typed reads by key, and
 * parse_document or parse_tree, which hand back the node tree itself. A typed read can end in an
 * error, an absent value or a value, so a check such as `m.string(key).value().has_value()` first
 * unwraps the result and then asks the optional. Error texts are compared whole, with lines and
 * columns counted from 1, so a reworded message or a shifted position fails here. The two
 * YamlDocument tests look at which nodes are shared and how deep they nest.
 */
#include "yaml/document.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvik::yaml {
namespace {

// Throws instead of asserting, because gtest's ASSERT macros work only in functions that return
// void; gtest reports the exception as a failure of the running test. The second argument of
// Mapping::parse is the phrase that follows "expected" when the root is no mapping.
Mapping must_parse(std::string_view text) {
    auto mapping = Mapping::parse(text, "struct Record");
    if (!mapping) throw std::runtime_error(mapping.error());
    // `*mapping` is an lvalue, so without the move this would ask for a copy of the Mapping.
    return std::move(*mapping);
}

TEST(YamlMapping, TypedReadsOfPresentKeys) {
    const auto m = must_parse(
        "name: '  padded '\n"
        "count: 42\n"
        "hex: 0x1F\n"
        "flag: True\n"
        "items: [a, 'b', \"\"]\n"
        "block: |\n  line one\n  line two\n"
        "number_as_text: 7\n");
    // Quotes keep the blanks: two in front and one behind.
    EXPECT_EQ(m.string("name").value(), "  padded ");
    EXPECT_EQ(m.unsigned_integer("count").value(), 42u);
    // 0x1F is 1 * 16 + 15 = 31.
    EXPECT_EQ(m.unsigned_integer("hex").value(), 31u);
    // The comparison is with the value inside the optional, so an absent flag fails here as well
    // as a false one.
    EXPECT_EQ(m.boolean("flag").value(), true);
    // The empty quoted item stays in the list as an empty string; it is not taken for null.
    EXPECT_EQ(m.string_list("items").value(), (std::vector<std::string>{"a", "b", ""}));
    // A literal block keeps its inner line break and ends in one newline.
    EXPECT_EQ(m.string("block").value(), "line one\nline two\n");
    EXPECT_EQ(m.string("number_as_text").value(), "7");
}

TEST(YamlMapping, NullAndMissingAreAbsentButQuotedNullIsText) {
    // Three spellings of null: nothing after the colon, `~` and the word itself. Quotes turn the
    // word into text.
    const auto m = must_parse("a:\nb: ~\nc: null\nd: 'null'\n");
    for (const char* key : {"a", "b", "c", "missing"}) {
        // value() throws if the read itself failed, so these lines also show that a null is no
        // type error, whichever type is asked for.
        EXPECT_FALSE(m.string(key).value().has_value()) << key;
        EXPECT_FALSE(m.string_list(key).value().has_value()) << key;
        EXPECT_FALSE(m.boolean(key).value().has_value()) << key;
    }
    EXPECT_EQ(m.string("d").value(), "null");
    // Four keys are written, but the three nulls leave no entry: only `d` counts.
    ASSERT_EQ(m.entries().size(), 1u);
}

TEST(YamlMapping, EmptyDocumentsReadAsNoEntries) {
    for (const char* text : {"", "   \n\n", "# only a comment\n", "~\n", "---\n"}) {
        auto m = Mapping::parse(text, "struct Record");
        // gtest evaluates the streamed text only when the assertion fails, so error() is not
        // called on a successful parse.
        ASSERT_TRUE(m.has_value()) << text << ": " << m.error();
        EXPECT_TRUE(m->entries().empty()) << text;
    }
}

TEST(YamlMapping, ErrorsNameTheKeyTypeAndPosition) {
    struct Case {
        const char* text;
        const char* key;
        enum { String, List, Bool, Uint } read;
        const char* message;
    };
    // Positions point at the offending value, not its key. In `tools: Read` the key, colon and
    // blank take seven columns, so the value is at column 8; in `tools: [Read, [x]]` the inner
    // list, not the outer one, is named at column 15. An integer outside the range is an invalid
    // value, while a quoted '3' is a string and so an invalid type.
    const Case cases[] = {
        {"tools: Read\n", "tools", Case::List, "tools: invalid type: string \"Read\", expected a sequence at line 1 column 8"},
        {"tools: [Read, [x]]\n", "tools", Case::List, "tools: invalid type: sequence, expected a string at line 1 column 15"},
        {"tools: [Read, ~]\n", "tools", Case::List, "tools: invalid type: null, expected a string at line 1 column 15"},
        {"name: [a]\n", "name", Case::String, "name: invalid type: sequence, expected a string at line 1 column 7"},
        {"x: 1\nname: {a: b}\n", "name", Case::String, "name: invalid type: mapping, expected a string at line 2 column 7"},
        {"flag: yes\n", "flag", Case::Bool, "flag: invalid type: string \"yes\", expected a boolean at line 1 column 7"},
        {"flag: 'true'\n", "flag", Case::Bool, "flag: invalid type: string \"true\", expected a boolean at line 1 column 7"},
        {"n: -1\n", "n", Case::Uint, "n: invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 4"},
        {"n: 18446744073709551616\n", "n", Case::Uint, "n: invalid value: integer `18446744073709551616`, expected an integer from 0 to 18446744073709551615 at line 1 column 4"},
        {"n: 2.5\n", "n", Case::Uint, "n: invalid type: string \"2.5\", expected an unsigned integer at line 1 column 4"},
        {"n: true\n", "n", Case::Uint, "n: invalid type: boolean `true`, expected an unsigned integer at line 1 column 4"},
        {"n: '3'\n", "n", Case::Uint, "n: invalid type: string \"3\", expected an unsigned integer at line 1 column 4"},
    };
    for (const auto& c : cases) {
        const auto m = must_parse(c.text);
        std::string error;
        switch (c.read) {
        case Case::String: error = m.string(c.key).error(); break;
        case Case::List: error = m.string_list(c.key).error(); break;
        case Case::Bool: error = m.boolean(c.key).error(); break;
        case Case::Uint: error = m.unsigned_integer(c.key).error(); break;
        }
        EXPECT_EQ(error, c.message) << c.text;
    }
}

TEST(YamlMapping, DocumentsThatAreNotARecordFail) {
    // A repeated key is reported where it comes the second time, and a second document at its
    // `---`. Bad UTF-8 is reported by byte offset counted from 0: `a`, the colon, the blank and
    // the quote are bytes 0 to 3, so the bad byte is 4.
    const std::pair<const char*, const char*> cases[] = {
        {"- a\n- b\n", "invalid type: sequence, expected struct Record at line 1 column 1"},
        {"hello\n", "invalid type: string \"hello\", expected struct Record at line 1 column 1"},
        {"12\n", "invalid type: integer `12`, expected struct Record at line 1 column 1"},
        {"name: a\nx: 1\nname: b\n", "duplicate field `name` at line 3 column 1"},
        {"[a]: 1\n", "invalid type: sequence as a key, expected a string at line 1 column 1"},
        {"a: 1\n---\nb: 2\n", "more than one document at line 2 column 1"},
        {"a: *nowhere\n", "unknown alias at line 1 column 4"},
        {"a: 1\n b: 2\n", "mapping values are not allowed in this context at line 2 column 3"},
        {"a: 'open\n", "while scanning a quoted scalar, found unexpected end of stream at line 2 column 1"},
        {"a: \"\xff\"\n", "the text is not valid UTF-8 (byte 4)"},
    };
    for (const auto& [text, message] : cases) {
        // Parsed directly, since must_parse would throw on the very errors wanted here.
        auto m = Mapping::parse(text, "struct Record");
        ASSERT_FALSE(m.has_value()) << text;
        EXPECT_EQ(m.error(), message) << text;
    }
}

// A node that held itself would be a cycle of shared nodes, never freed.
TEST(YamlDocument, AnAliasInsideItsOwnAnchoredNodeIsUnknown) {
    // The third case anchors the root mapping itself, so the alias stands inside the node it names
    // without any list around it.
    const std::pair<const char*, const char*> cases[] = {
        {"a: &x [*x]\n", "unknown alias at line 1 column 8"},
        {"a: &x {k: [1, *x]}\n", "unknown alias at line 1 column 15"},
        {"&r\nk: *r\n", "unknown alias at line 2 column 4"},
    };
    for (const auto& [text, message] : cases) {
        // parse_tree is called here because its error carries a kind beside the message;
        // parse_document gives the text alone.
        auto root = parse_tree(text);
        ASSERT_FALSE(root.has_value()) << text;
        EXPECT_EQ(root.error().kind, ParseError::Kind::UnknownAlias) << text;
        EXPECT_EQ(root.error().message, message) << text;
    }
    // Until its own node is complete, a reused anchor name still means the earlier node.
    auto reused = parse_document("a: &x 1\nb: &x [*x]\nc: *x\n");
    ASSERT_TRUE(reused.has_value()) << reused.error();
    // Keys and values alternate in a mapping's items: 0 and 1 are `a` and its value, 2 and 3 `b`
    // and its list, 4 and 5 `c` and its alias.
    const auto& items = (*reused)->items;
    // Inside b's list `*x` is still the node of `a`; once that list is complete, the `*x` of `c`
    // is the list itself.
    EXPECT_EQ(items[3]->items.at(0), items[1]);
    EXPECT_EQ(items[5], items[3]);
}

TEST(YamlDocument, AliasesShareNodesAndDeepNestingIsRefused) {
    // Each level doubles what an expanding reader would build.
    std::string bomb = "a0: &a0 [x, x]\n";
    // a0 stands for two items and each level doubles that, so a39 would expand to 2^40 items.
    for (int i = 1; i < 40; ++i) bomb += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
    auto root = parse_document(bomb);
    ASSERT_TRUE(root.has_value()) << root.error();
    // Forty keys and forty values: an alias adds no nodes of its own.
    EXPECT_EQ((*root)->items.size(), 80u);
    EXPECT_EQ((*root)->items[3]->items[0], (*root)->items[1]);

    // The brackets are balanced, so depth is the only reason left to refuse the text.
    const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
    auto refused = parse_document(deep);
    ASSERT_FALSE(refused.has_value());
    // The n-th bracket stands in column n, so the error names the first bracket beyond the limit.
    // A depth of exactly kMaxDepth is still accepted, as the next check shows.
    EXPECT_EQ(refused.error(), fmt::format("nesting too deep at line 1 column {}", kMaxDepth + 1));
    EXPECT_TRUE(parse_document(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).has_value());
}

}  // namespace
}  // namespace orvik::yaml
