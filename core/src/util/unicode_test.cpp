/*
 * Checks lower-casing, trimming and character classes on inputs where Unicode rules differ from
 * ASCII ones; several expectations hold only when ICU can be loaded, because the fallbacks leave
 * non-ASCII letters alone.
 */
#include "util/unicode.hpp"

#include <gtest/gtest.h>

namespace orvik::util {
namespace {

TEST(ToLower, FullUnicode) {
    EXPECT_EQ(to_lower("ABC def"), "abc def");
    EXPECT_EQ(to_lower("ÜBER"), "über");
    EXPECT_EQ(to_lower("ΣΟΦΟΣ"), "σοφος");  // final sigma
    EXPECT_EQ(to_lower("İ"), "i\xCC\x87");  // full mapping, not the Turkish locale
    // The ASCII fallback would keep the byte FF; the replacement character comes from the ICU
    // conversion.
    EXPECT_EQ(to_lower("a\xff"), "a\xEF\xBF\xBD");
}

TEST(WhiteSpace, TrimsUnicodeSpaceButNotTheByteOrderMark) {
    EXPECT_EQ(trim_white_space(" \t\u3000x y\u00A0\n"), "x y");
    EXPECT_EQ(trim_white_space("\uFEFF---"), "\uFEFF---");
    EXPECT_EQ(trim_white_space(" \u2028 "), "");
    // Trimming from the end drops the space, then stops at FF because it does not decode as valid.
    EXPECT_EQ(trim_white_space("a\xff "), "a\xff");
}

TEST(Alphanumeric, LettersAndNumbersOfEveryScript) {
    // U+00B2 is not alphabetic and passes only through the number types.
    for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u4E2D', U'\u0663', U'\u2167', U'\u00B2'}) {
        EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'_', U'-', U' ', U'.', U'/', U'\u2014', U'\U0001F600'}) {
        EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
    }
}

TEST(Blank, EveryCharacterThatDrawsNothing) {
    for (const char32_t c : {U' ', U'\t', U'\n', char32_t(0xA0), char32_t(0x3000), char32_t(0x200B), char32_t(0x200F),
                             char32_t(0x202E), char32_t(0x2066), char32_t(0xFEFF), char32_t(0x2800), char32_t(0x3164),
                             char32_t(0xFFA0), char32_t(0x115F), char32_t(0x1160), char32_t(0xE0041)})
        EXPECT_TRUE(is_blank(c)) << std::hex << unsigned(c);
    // U+2801 is the direct neighbour of the blank U+2800.
    for (const char32_t c : {U'a', U'#', char32_t(0x2801), char32_t(0xE9), char32_t(0x3042)})
        EXPECT_FALSE(is_blank(c)) << std::hex << unsigned(c);
}

}  // namespace
}  // namespace orvik::util
