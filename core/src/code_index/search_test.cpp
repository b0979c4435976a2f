// Tests of code index search and context lines.
#include "code_index/search.hpp"

#include <gtest/gtest.h>

namespace orvik::code_index {
namespace {

// Checks search and context lines on small indexes built in memory, without touching a stored
// index. One helper turns path and line lists into a CodeIndex, another flattens hits into
// strings, so that an expectation covers path, line number, original text and order together. The
// cases aim at the edges: case folding beyond ASCII, limits, line boundaries and windows that
// leave the file.
CodeIndex make_index(std::vector<std::pair<std::string, std::vector<std::string>>> files) {
    CodeIndex index;
    index.root = "/r";
    for (auto& [path, lines] : files) {
        IndexedFile f;
        f.path = path;
        for (const auto& l : lines) f.lines.push_back(l);
        index.files.push_back(std::move(f));
    }
    return index;
}

// Joins each hit as path:line:text; by default it ignores case and allows 50 hits.
std::vector<std::string> found(const CodeIndex& index, std::string_view query, std::optional<std::string> prefix = {},
                               std::uint64_t max = 50, bool case_sensitive = false) {
    std::vector<std::string> out;
    for (const auto& h : search_code_index(index, query, prefix, max, case_sensitive))
        out.push_back(h.path + ":" + std::to_string(h.line) + ":" + h.text);
    return out;
}

TEST(CodeSearch, CaseFoldingAndFilters) {
    // The first two entries are pure ASCII and take the buffer scan when case is ignored; the
    // Greek line sends the third through the line-by-line branch.
    auto index = make_index({{"lib/src/b.rs", {"Foo here"}},
                             {"src/a.rs", {"foo", "FOO", "Foo", "bar"}},
                             {"x.txt", {"ΟΔΟΣ", "odos"}}});
    EXPECT_EQ(found(index, "Foo"),
              (std::vector<std::string>{"lib/src/b.rs:1:Foo here", "src/a.rs:1:foo", "src/a.rs:2:FOO", "src/a.rs:3:Foo"}));
    EXPECT_EQ(found(index, "Foo", {}, 50, true), (std::vector<std::string>{"lib/src/b.rs:1:Foo here", "src/a.rs:3:Foo"}));
    // The filter matches anywhere in the path, so lib/src/b.rs adds one hit to the three from
    // src/a.rs.
    EXPECT_EQ(found(index, "foo", std::string("src/")).size(), 4u);
    EXPECT_TRUE(found(index, "foo", std::string("SRC")).empty());
    EXPECT_EQ(found(index, "foo", std::string("")).size(), 4u);
    // Word-final capital sigma lower-cases to ς, so "ΟΔΟΣ" finds "οδος" only through full case mapping.
    EXPECT_EQ(found(index, "οδος"), (std::vector<std::string>{"x.txt:1:ΟΔΟΣ"}));
    EXPECT_TRUE(found(index, "οδοσ").empty());
    EXPECT_EQ(found(index, "ΟΔΟΣ"), (std::vector<std::string>{"x.txt:1:ΟΔΟΣ"}));
    EXPECT_EQ(found(index, " here"), (std::vector<std::string>{"lib/src/b.rs:1:Foo here"}));
    // "Foo" and "bar" are neighbours in the buffer, so these bytes do occur there once
    // lower-cased, but across two lines.
    EXPECT_EQ(found(index, "o\nb").size(), 0u);
}

TEST(CodeSearch, LimitIsTestedAfterEachHit) {
    auto index = make_index({{"a", {"x1", "x2", "x3"}}});
    EXPECT_EQ(found(index, "x", {}, 2), (std::vector<std::string>{"a:1:x1", "a:2:x2"}));
    EXPECT_EQ(found(index, "x", {}, 0), (std::vector<std::string>{"a:1:x1"}));
    // An empty query matches each line once.
    EXPECT_EQ(found(index, "", {}, 50).size(), 3u);
}

TEST(CodeSearch, MatchesDoNotRunAcrossLines) {
    auto index = make_index({{"a", {"ab", "cd"}}});
    EXPECT_TRUE(found(index, "bc", {}, 50, true).empty());
    // The buffer is "ab\ncd\n" and does contain this query at offset 1; testing lines singly keeps
    // it from matching.
    EXPECT_TRUE(found(index, "b\nc", {}, 50, true).empty());
    EXPECT_TRUE(found(index, "bc").empty());
}

TEST(CodeContext, WindowsAroundALine) {
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("l" + std::to_string(i));
    auto index = make_index({{"src/main.rs", twelve}, {"empty", {}}});
    struct Case {
        std::uint64_t line, before, after, first, last;
    };
    // With 12 lines, the first case asks for 5 to 15 and is cut at 12, the second would begin
    // below 1, the third names a line past the end, and the last would overflow if simply added.
    const Case cases[] = {{10, 5, 5, 5, 12}, {1, 5, 5, 1, 6}, {15, 5, 5, 10, 12},
                          {3, 0, 0, 3, 3},   {5, 100, ~std::uint64_t{0}, 1, 12}};
    for (const auto& c : cases) {
        auto lines = code_context_lines(index, "src/main.rs", c.line, c.before, c.after);
        ASSERT_TRUE(lines);
        // front() and back() below need at least one line.
        ASSERT_FALSE(lines->empty()) << c.line;
        EXPECT_EQ(lines->front().line, c.first) << c.line;
        EXPECT_EQ(lines->back().line, c.last) << c.line;
        EXPECT_EQ(lines->front().text, "l" + std::to_string(c.first));
    }
    // The window would start at 15, past the last line, which gives an empty result and not an
    // error.
    EXPECT_TRUE(code_context_lines(index, "src/main.rs", 20, 5, 5)->empty());
    EXPECT_TRUE(code_context_lines(index, "src/main.rs", 0, 5, 5)->empty());
    EXPECT_TRUE(code_context_lines(index, "empty", 1, 5, 5)->empty());
    // Paths are compared exactly, so a leading "./" is not stripped.
    EXPECT_EQ(code_context_lines(index, "./src/main.rs", 1, 1, 1).error(), "path not found in code index: ./src/main.rs");
}

}  // namespace
}  // namespace orvik::code_index
