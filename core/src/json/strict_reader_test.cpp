/*
 * Pins down how parse_strict turns text into values and, for bad text, the exact message, line and
 * column it gives. Most tests feed a small literal and compare the whole outcome, so a change of
 * wording or of a position by one byte fails here. In several tests check_strict gets the same
 * text and must accept it or fail with an equal error, which keeps the two readers in step.
 */
#include "json/strict_reader.hpp"

#include <gtest/gtest.h>

#include "json/strict_check.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace orvik::json {
namespace {

TEST(StrictReader, ReadsValuesWithTheRightNumberKinds) {
    auto value = parse_strict(
        " {\"b\": [1, -2, 2.5, 18446744073709551615, 1e-400],"
        " \"a\": \"\\u00e9\\ud83d\\ude00\\n\", \"n\": null, \"t\": true}\r\n");
    ASSERT_TRUE(value) << value.error().to_string();
    const auto& b = (*value)["b"];
    EXPECT_TRUE(b[0].is_number_unsigned());
    // The library's is_number_integer() is also true for unsigned values, so the second test is
    // what shows that -2 was stored as signed.
    EXPECT_TRUE(b[1].is_number_integer() && !b[1].is_number_unsigned());
    EXPECT_EQ(b[1].get<int>(), -2);
    EXPECT_TRUE(b[2].is_number_float());
    // 2^64 - 1, the largest unsigned 64-bit value; a detour through double would round it to 2^64.
    EXPECT_EQ(b[3].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(b[4].get<double>(), 0.0);  // underflow reads as zero
    // The two surrogate escapes must join into one code point, U+1F600, written as four UTF-8
    // bytes, not as two three-byte halves.
    EXPECT_EQ((*value)["a"], "\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(StrictReader, OutOfRangeNumbersAndBigIntegers) {
    // The exponents sit at or past the signed 64-bit limit: adding the 14 digits that follow the 7
    // to 9223372036854775807 would overflow. The error points at the number's first byte, its sign
    // included, not at where its digits end.
    for (const char* huge : {"1e400", "7e9223372036854775807", "700000000000000E00009223372036854775807",
                             "-1e99999999999999999999"})
        EXPECT_EQ(parse_strict(huge).error().to_string(), "number out of range at line 1 column 1") << huge;
    // The mirror case: the three fraction digits of 0.001 would take the exponent below the signed
    // 64-bit minimum. Too small is no error, unlike too large.
    for (const char* tiny : {"1e-400", "7e-9223372036854775807", "0.001e-9223372036854775807"})
        EXPECT_EQ(parse_strict(tiny)->get<double>(), 0.0) << tiny;
    // About -1e20, below the signed 64-bit minimum of about -9.2e18, so it falls back to a double.
    auto big = parse_strict("-99999999999999999999");
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->is_number_float());
    // An integer cannot hold negative zero, so -0 has to become a double. The sign bit is tested
    // because -0.0 == 0.0 would hide its loss.
    EXPECT_TRUE(std::signbit(parse_strict("-0")->get<double>()));
}

TEST(StrictReader, ErrorsNameTheProblemAndWhereReadingStopped) {
    struct Case {
        std::string input;
        std::string error;
    };
    // At end of input the column is that of the last byte read: "[1" gives 2. Otherwise it is
    // usually the byte that could not be accepted: in "[1 2]" that is the 2, column 4. Ill-formed
    // UTF-8 is placed at its lead byte, column 3 for \xC3, not at the byte after it.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"[1] [2]", "trailing characters at line 1 column 5"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,\n  tru", "EOF while parsing a value at line 2 column 5"},
        {"[nul1]", "expected ident at line 1 column 5"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\xC3(\"", "invalid unicode code point at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"'a'", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto result = parse_strict(c.input);
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error().to_string(), c.error) << c.input;
        auto checked = check_strict(c.input);
        ASSERT_FALSE(checked) << c.input;
        // Compares message, line and column as fields, not just the printed text.
        EXPECT_EQ(checked.error(), result.error()) << c.input;
    }
}

// Long strings are sized from their raw text before decoding: escapes right up to the
// closing quote, an escaped backslash before it, and one left open.
TEST(StrictReader, LongStringsDecodeWholeWhateverEndsThem) {
    const std::string body(10000, 'x');
    const struct {
        std::string raw;  // between the quotes
        std::string decoded;
    } cases[] = {
        {body + "\\\"\\\"", body + "\"\""},
        {body + "\\\\", body + "\\"},
        {"\\u00e9" + body + "\\n", "\xC3\xA9" + body + "\n"},
        {body + "\xE2\x82\xAC", body + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        // The second element shows that reading resumed just past the right closing quote; a
        // string ended too early or too late would spoil it.
        const std::string text = "[\"" + c.raw + "\",\"after\"]";
        auto value = parse_strict(text);
        ASSERT_TRUE(value) << value.error().to_string();
        EXPECT_EQ((*value)[0].get<std::string>(), c.decoded);
        EXPECT_EQ((*value)[1], "after");
        EXPECT_TRUE(check_strict(text));
    }
    // One opening quote, 10000 bytes and the two of the escaped quote make 10003; that last quote
    // is content and closes nothing.
    EXPECT_EQ(parse_strict("\"" + body + "\\\"").error().to_string(), "EOF while parsing a string at line 1 column 10003");
}

TEST(StrictReader, DuplicateKeysFailOnlyWhenAsked) {
    const std::string text = R"({"cmd":"a","x":{"k":1,"k":2},"cmd":"b"})";
    auto relaxed = parse_strict(text);
    ASSERT_TRUE(relaxed);
    EXPECT_EQ((*relaxed)["cmd"], "b");
    EXPECT_EQ((*relaxed)["x"]["k"], 2);
    auto strict = parse_strict(text, {.reject_duplicate_keys = true});
    ASSERT_FALSE(strict);
    // The inner object is read before the second "cmd" is reached, so its repeat is the one
    // reported. Column 25 is the closing quote of the second "k".
    EXPECT_EQ(strict.error().to_string(), "duplicate field `k` at line 1 column 25");
    EXPECT_EQ(parse_strict(R"({"cmd":"a","cmd":"b"})", {.reject_duplicate_keys = true}).error(),
              (ParseError{"duplicate field `cmd`", 1, 16}));
    EXPECT_TRUE(check_strict(text));
    EXPECT_EQ(check_strict(text, {.reject_duplicate_keys = true}).error(), strict.error());
}

TEST(StrictReader, NestingDeeperThanTheLimitFailsCleanly) {
    // The limit is inclusive: 128 open arrays pass and the 129th bracket fails.
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_strict(ok));
    // None of these brackets is closed, yet the error is the depth and not the end of input:
    // reading stops at the 129th.
    const std::string deep(100000, '[');
    EXPECT_EQ(parse_strict(deep).error().to_string(), "recursion limit exceeded at line 1 column 129");
    EXPECT_TRUE(parse_strict(std::string(200, '[') + std::string(200, ']'), {.max_depth = 200}));
}

// Outside text was once read by a bracket count to 512 levels and the library's own parser, which also
// skipped a byte order mark: the stricter reading is the one kept.
TEST(StrictReader, OutsideTextIsReadAsStrictlyAsOurOwnFiles) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const struct {
        std::string text;
        std::string result;  // the value written back, or the error
    } cases[] = {
        {nested(128), nested(128)},
        {nested(129), "recursion limit exceeded at line 1 column 129"},
        {nested(512), "recursion limit exceeded at line 1 column 129"},
        {"[\"[[[[\"]", "[\"[[[[\"]"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"{} {}", "trailing characters"},
    };
    for (const auto& c : cases) {
        const auto value = parse_strict(c.text, kOutsideText);
        const std::string got = value ? value->dump() : value.error().to_string();
        // Matching only the start lets a case leave out the position, as "trailing characters"
        // does. The input is cut to 20 bytes because the deepest one is 1024 long.
        EXPECT_TRUE(got.starts_with(c.result)) << c.text.substr(0, 20) << " -> " << got;
    }
}

}  // namespace
}  // namespace orvik::json
