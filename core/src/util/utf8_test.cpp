#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include "util/truncate.hpp"

namespace orvik::util {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string r = kFffd;
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
        {"a\x80z", "a" + r + "z"},            // lone continuation
        {"\xC0\xAF", r + r},                  // overlong lead: each byte alone
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xF5\x80", r + r},                  // lead that never starts a character
        {"\xE2\x82", r},                      // truncated sequence: one replacement
        {"\xF0\x9F\x98z", r + "z"},           // truncated four-byte form
        {"\xE2\x82\xACok\xE2", "\xE2\x82\xACok" + r},
        {"\xFF", r},
        // Past the eight-byte ASCII steps: the bad byte sits after a long run.
        {"plain ascii text, longer than eight bytes\x80!", "plain ascii text, longer than eight bytes" + r + "!"},
        // The Unicode standard's example of "maximal subpart" replacement.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_utf8_lossy(c.input), c.expected) << c.input;
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
        EXPECT_EQ(count_chars(c.input), count_chars(c.expected)) << c.input;
    }
    EXPECT_EQ(find_invalid_utf8("ok\xC3"), 2u);
}

TEST(Utf8, AppendEncodesEveryLengthAndRejectsNonScalars) {
    std::string out;
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    std::string bad;
    append_utf8(bad, 0xD800);
    append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, kFffd + kFffd);
}

TEST(Utf8, CuttingNeverSplitsACharacter) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
    struct Case {
        std::size_t max_bytes;
        std::size_t kept;
    };
    for (const auto& c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 3}, Case{5, 3}, Case{6, 6}, Case{9, 6},
                          Case{10, 10}, Case{99, 10}})
        EXPECT_EQ(prefix_bytes(text, c.max_bytes).size(), c.kept) << c.max_bytes;
    EXPECT_EQ(truncate_chars(text, 0), "");
    EXPECT_EQ(truncate_chars(text, 3), "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(truncate_chars(text, 4), text);
    EXPECT_EQ(truncate_chars(text, 100), text);
    // Ill-formed bytes count as characters of their own.
    EXPECT_EQ(truncate_chars("\x80\x80x", 2), "\x80\x80");
    EXPECT_EQ(prefix_bytes("\x80\x80\x80\x80\x80", 4), "\x80\x80\x80\x80");
}

// As a page's script counts: a character past U+FFFF takes two units and is never split.
TEST(Utf8, TruncatingToUtf16UnitsKeepsWholeCharacters) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, e-acute, an emoji, z: five units
    for (const auto& [units, kept] : std::initializer_list<std::pair<std::size_t, std::string>>{
             {0, ""}, {2, "a\xC3\xA9"}, {3, "a\xC3\xA9"}, {4, "a\xC3\xA9\xF0\x9F\x98\x80"}, {5, text}, {50, text}})
        EXPECT_EQ(truncate_utf16_units(text, units), kept) << units;
}

TEST(Utf8, PoppingTakesOneWholeCharacterOffTheEnd) {
    struct Case {
        std::string text;
        std::string left;
    };
    for (const auto& c : {Case{"", ""}, Case{"ab", "a"}, Case{"a\xC3\xA9", "a"}, Case{"a\xE2\x82\xAC", "a"},
                          Case{"\xF0\x9F\x98\x80", ""}}) {
        std::string text = c.text;
        pop_char(text);
        EXPECT_EQ(text, c.left) << c.text;
    }
}

}  // namespace
}  // namespace orvik::util
