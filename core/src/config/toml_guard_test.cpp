// Tests for the scan in front of the TOML parser: what it refuses, where, and what it lets through.
#include "config/toml_guard.hpp"

#include <gtest/gtest.h>

#include "config/reader.hpp"

namespace orvik::config {
namespace {

TEST(TomlGuard, RefusesNonAsciiWhereTheParserWouldTestForWhitespace) {
    struct Case {
        std::string_view text;
        std::string message;
    };
    const Case cases[] = {
        // The fuzzer's finding: a character after a value.
        {"a = \"x\"\xC6\xBE\n",
         "TOML parse error at line 1, column 8: the character U+01BE may only stand in a string or a comment"},
        {"[agent]\nmodel\xC2\xA0= \"m\"\n",
         "TOML parse error at line 2, column 6: the character U+00A0 may only stand in a string or a comment"},
        {"k\xC3\xA9y = 1\n",
         "TOML parse error at line 1, column 2: the character U+00E9 may only stand in a string or a comment"},
        {"a = \"\xC3\xA9\" # \xC3\xA9\nb = tru\xE3\x80\x81\n",
         "TOML parse error at line 2, column 8: the character U+3001 may only stand in a string or a comment"},
        // Inside a multi-line basic string: right after a backslash, and after a line-ending backslash.
        {"a = \"\"\"x\\\xC6\xBE\"\"\"\n",
         "TOML parse error at line 1, column 10: the character U+01BE cannot follow a backslash here"},
        {"a = \"\"\"x \\  \n\n   \xEF\xB9\x90\"\"\"\n",
         "TOML parse error at line 3, column 4: the character U+FE50 cannot follow a backslash here"},
        {"a = \"\"\"\\\n\xC2\xA0\xE3\x81\x82\"\"\"\n",
         "TOML parse error at line 2, column 2: the character U+3042 cannot follow a backslash here"},
    };
    for (const auto& c : cases) {
        auto config = parse_file_config(c.text);
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error(), c.message) << c.text;
    }
}

TEST(TomlGuard, LetsThroughNonAsciiInStringsAndComments) {
    const std::string_view texts[] = {
        "# \xC6\xBE comment\n[agent]\nmodel = \"\xC6\xBE\" # \xE3\x80\x81\n",
        "\xEF\xBB\xBF[agent]\nmodel = 'lit\xC3\xA9ral'\n",
        "[agent]\nmodel = \"\"\"a\n\xC3\xA9\"\"\"\"\"\n",
        "[agent]\nmodel = '''\xC3\xA9''''\n",
        "[agent]\nmodel = \"\"\"a \\\n   \xE6\x97\xA5\"\"\"\n",  // U+65E5 after a line-ending backslash is answered
        "[agent]\nmodel = \"q\\\"\xC3\xA9\\\\\"\n",
        "[env]\n\"\xC3\xA9\" = \"\xC6\xBE\"\n",
    };
    for (auto text : texts) {
        EXPECT_FALSE(find_unsafe_toml_character(text)) << text;
        EXPECT_TRUE(parse_file_config(text)) << text;
    }
}

TEST(TomlGuard, QuotesInsideStringsDoNotEndThem) {
    // The scan must not take a quote inside a string, or the quotes closing a
    // multi-line string with one or two of its own, as the start of another.
    EXPECT_FALSE(find_unsafe_toml_character("a = \"\"\"x\"\"\"\"\"\nb = \"\xC3\xA9\"\n"));
    EXPECT_FALSE(find_unsafe_toml_character("a = 'x\"'\nb = \"\xC3\xA9\"\n"));
    EXPECT_FALSE(find_unsafe_toml_character("a = \"x'\"\nb = '\xC3\xA9'\n"));
    auto error = find_unsafe_toml_character("a = \"x\\\"\" \xC3\xA9\n");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->column, 11u);
}

// Mended (the fuzzer's finding): a quote inside a bare value (a number, a date) opens
// no string, yet the scan took it for one and let the non-ASCII character after it
// through to the parser's whitespace test. Control characters are refused too.
TEST(TomlGuard, AQuoteOpensAStringOnlyWhereTomlAllowsOne) {
    struct Case {
        std::string_view text;
        std::string message;
    };
    const Case cases[] = {
        {"a = 1\"\xC3\xA9\"\n",
         "TOML parse error at line 1, column 7: the character U+00E9 may only stand in a string or a comment"},
        {"a = +'\xD0\x96'\n",
         "TOML parse error at line 1, column 7: the character U+0416 may only stand in a string or a comment"},
        {"a = [1, 2\"\xE6\x97\xA5\"]\n",
         "TOML parse error at line 1, column 11: the character U+65E5 may only stand in a string or a comment"},
        {"a = 1.\"\xC6\xBE\"\n",
         "TOML parse error at line 1, column 8: the character U+01BE may only stand in a string or a comment"},
        {"a = { b = 1979-05-27\"\xC3\xA9\" }\n",
         "TOML parse error at line 1, column 22: the character U+00E9 may only stand in a string or a comment"},
        // The fuzzer's second finding: brackets inside a bare value open no array either.
        {"a = 1_x[!['\xC3\xA9'\n",
         "TOML parse error at line 1, column 12: the character U+00E9 may only stand in a string or a comment"},
        {"a = 1=\"\xC3\xA9\"\n",
         "TOML parse error at line 1, column 8: the character U+00E9 may only stand in a string or a comment"},
        {"a = \"x\x01\"\n", "TOML parse error at line 1, column 7: the control character U+0001 is not allowed"},
        {"# \x7F\n", "TOML parse error at line 1, column 3: the control character U+007F is not allowed"},
    };
    for (const auto& c : cases) {
        auto config = parse_file_config(c.text);
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error(), c.message) << c.text;
    }
    // Where TOML allows a string, non-ASCII text in it loads: names, CJK, Cyrillic, in
    // keys, dotted keys, headers, arrays over lines and inline tables.
    const std::string_view keep[] = {
        "[agent]\nmodel = \"Jos\xC3\xA9\"\n",
        "[agent]\nmodel = \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\"\n",
        "[agent]\nmodel = '\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82'\n",
        "[env]\n\"Jos\xC3\xA9\" = \"\xD0\x96\"\n",
        "[approval.policies]\n\"\xE6\x97\xA5\" = \"ask\"\n",
        "[env]\nA = \"x\"\nB = \"\xC3\xA9\"\n",
        "[billing.models.\"\xC3\xA9\"]\noutput_per_million = 1.5\n",
        "[env]\nA = \"1.5\" # \xC3\xA9\n",
        "[env]\nA = \"1\" # a comment ends its line\n\"\xC3\xA9\" = \"x\"\n",
        "[agent]\nmax_iterations = 3\nmodel = \"\xC3\xA9\"\n",
    };
    for (auto text : keep) {
        EXPECT_FALSE(find_unsafe_toml_character(text)) << text;
        EXPECT_TRUE(parse_file_config(text)) << text << ": " << parse_file_config(text).error();
    }
    EXPECT_FALSE(find_unsafe_toml_character("a = [\n  \"\xC3\xA9\",\n  '\xD0\x96', # c\n  \"x\"\n]\nb = { c = \"\xC3\xA9\", d = [\"\xE6\x97\xA5\"] }\n"));
    EXPECT_FALSE(find_unsafe_toml_character("[[a.\"\xC3\xA9\"]]\nb.\"\xD0\x96\" = 1\n"));
}

TEST(TomlGuard, LeavesIllFormedUtf8ToTheParser) {
    auto config = parse_file_config("a = \"\xFF\"\n");
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().starts_with("TOML parse error at line 1")) << config.error();
}

}  // namespace
}  // namespace orvik::config
