// ECMA-262 pattern behaviour on PCRE2: unanchored search, ASCII classes, Unicode spaces and properties.
#include "schema/ecma_regex.hpp"

#include <gtest/gtest.h>

namespace orvik::schema {
namespace {

TEST(EcmaRegex, SearchesLikeEcmaScript) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool matches;
    };
    const Case cases[] = {
        {"b", "abc", true},  // unanchored
        {"^b", "abc", false},
        {"^\\d+$", "123", true},
        {"^\\d+$", "\xd9\xa1", false},  // ARABIC-INDIC DIGIT ONE is not \d
        {"^\\w$", "\xc3\xa9", false},   // \w is ASCII only
        {"^\\W$", "\xc3\xa9", true},
        {"^[\\w-]+$", "a-b_9", true},
        {"^\\s$", "\xc2\xa0", true},  // NO-BREAK SPACE is \s
        {"^\\S$", "\xc2\xa0", false},
        {"^[\\s]$", "\xe3\x80\x80", true},  // IDEOGRAPHIC SPACE inside a class
        {"^[^\\d]$", "a", true},
        {"^\\D$", "7", false},
        {"abc$", "abc\n", false},  // $ does not match before a final newline
        {"^\\u00e9$", "\xc3\xa9", true},
        {"^\\p{Letter}+$", "\xc3\xa9t\xc3\xa9", true},
        {"^\\p{L}+$", "42", false},
        {"^\\p{Script=Greek}$", "\xce\xb1", true},
        {"^.$", "\xf0\x9f\x90\xb2", true},  // one code point, not two units
        {"[]", "a", false},
        {"^[^]$", "\n", true},
        {"a", "\xff\xfe a", true},  // invalid UTF-8 in the subject is searched, not an error
    };
    for (const auto& c : cases) {
        auto regex = EcmaRegex::try_compile(c.pattern);
        ASSERT_TRUE(regex.has_value()) << c.pattern << ": " << regex.error();
        EXPECT_EQ(regex->search(c.subject), c.matches) << c.pattern << " on " << c.subject;
    }
}

TEST(EcmaRegex, ReportsInvalidPatterns) {
    for (const char* pattern : {"(", "[a-", "a{2,1}", "\\"}) {
        auto regex = EcmaRegex::try_compile(pattern);
        ASSERT_FALSE(regex.has_value()) << pattern;
        EXPECT_TRUE(regex.error().starts_with(std::string("invalid regular expression \"") + pattern + "\": "))
            << regex.error();
    }
}

}  // namespace
}  // namespace orvik::schema
