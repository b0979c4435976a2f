// Tests of glob component matching and pattern syntax errors.
#include "glob/pattern.hpp"

#include <gtest/gtest.h>

namespace orvik::glob {
namespace {

// A pattern that fails to parse is recorded as a test failure and answers false, so the remaining
// cases still run.
bool component_matches(std::string_view pattern, std::string_view name) {
    auto p = ComponentPattern::parse(pattern, 0);
    EXPECT_TRUE(p.has_value()) << pattern;
    return p && p->matches(name);
}

TEST(GlobPattern, MatchesComponents) {
    struct Case {
        std::string_view pattern, name;
        bool match;
    };
    const Case cases[] = {
        {"*", "abc", true},
        {"*", ".hidden", true},
        {"*", "", true},
        {"*.h", "a.h", true},
        {"*.h", "a.hpp", false},
        {"*.h", "A.H", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "abcbc", true},
        {"a*b*c", "acb", false},
        {"?", "é", true},
        {"??", "é", false},
        {"?.txt", "x.txt", true},
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[a-c]x", "bx", true},
        {"[!a-c]", "b", false},
        {"[!a-c]", "z", true},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"[é-ë]", "ê", true},
        {"*[0-9]", "file7", true},
        {"*[0-9]", "file", false},
        {"f*o", "foo", true},
        {"f*o", "fo", true},
        {"f*o", "f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(component_matches(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

TEST(GlobPattern, ReportsSyntaxErrorsWithPositions) {
    struct Case {
        std::string_view pattern;
        std::size_t position;
        std::string_view reason;
    };
    // An unclosed class is reported at its `[`, not where the text ends, and positions count from
    // the start of the whole pattern, not of the component.
    const Case cases[] = {
        {"[abc", 0, kInvalidRange},
        {"src/[", 4, kInvalidRange},
        {"a/[]", 2, kInvalidRange},
        {"a/[!", 2, kInvalidRange},
        {"***", 0, kInvalidWildcards},
        {"a/b***", 3, kInvalidWildcards},
        {"a**", 1, kRecursiveComponent},
        {"**b/c", 0, kRecursiveComponent},
        {"é/x**", 3, kRecursiveComponent},
        {"/tmp/p/[z", 7, kInvalidRange},
    };
    for (const auto& c : cases) {
        auto p = parse_pattern(c.pattern);
        // Must stop the test here: error() may not be called on a result that holds a value.
        ASSERT_FALSE(p.has_value()) << c.pattern;
        EXPECT_EQ(p.error().position, c.position) << c.pattern;
        EXPECT_EQ(p.error().reason, c.reason) << c.pattern;
    }
    EXPECT_EQ(parse_pattern("[x").error().display(), "Pattern syntax error near position 0: invalid range pattern");
}

TEST(GlobPattern, SplitsBaseFromWildcardPart) {
    auto p = parse_pattern("/a//b/*.c/d/**");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->absolute);
    EXPECT_EQ(p->base_path(), "/a/b");
    // The empty component of `//` is gone, and the literal `d` stays in `rest` because it follows
    // `*.c`. The size is asserted since the next lines index into it.
    ASSERT_EQ(p->rest.size(), 3u);
    EXPECT_EQ(p->rest[1].kind(), ComponentPattern::Kind::Literal);
    EXPECT_EQ(p->rest[2].kind(), ComponentPattern::Kind::Recursive);

    // Braces and a `]` without its `[` are plain characters, so that component still belongs to
    // the base.
    auto braces = parse_pattern("x/{a,b}]/[ab]");
    ASSERT_TRUE(braces.has_value());
    EXPECT_EQ(braces->base_path(), "x/{a,b}]");
    // Both components of "/" are empty and dropped; the slash comes back from `absolute` alone.
    EXPECT_EQ(parse_pattern("/")->base_path(), "/");
}

}  // namespace
}  // namespace orvik::glob
