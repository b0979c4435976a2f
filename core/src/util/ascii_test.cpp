// ASCII white space, case folding and comparison.
#include "util/ascii.hpp"

#include <gtest/gtest.h>

namespace orvik::util {
namespace {

TEST(Ascii, TrimsOnlyTheSixCLocaleSpaces) {
    EXPECT_EQ(trim_ascii_space(" \t\r\n\f\vkey value\v\f\n\r\t "), "key value");
    // No-break space and other non-ASCII space stay.
    EXPECT_EQ(trim_ascii_space("\xC2\xA0key "), "\xC2\xA0key");
    EXPECT_EQ(trim_ascii_space(std::string_view("\0key", 4)).size(), 4u);
    EXPECT_TRUE(is_ascii_blank(""));
    EXPECT_TRUE(is_ascii_blank(" \t\r\n\f\v"));
    EXPECT_FALSE(is_ascii_blank(" x "));
}

// The trims the code base had disagreed on a tab before a line ending and on a
// header line's line feed; each set now has one trim.
TEST(Ascii, EachTrimHasOneSetOfCharacters) {
    const struct {
        std::string_view text, both, start, ows;
    } cases[] = {
        {" \tgit/dir\t\r\n", "git/dir", "git/dir\t\r\n", "git/dir"},
        {"\v value \f", "value", "value \f", "\v value \f"},
        {"\tchunked \r\n", "chunked", "chunked \r\n", "chunked"},
        {"\r\n", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_ascii_space(c.text), c.both) << c.text;
        EXPECT_EQ(trim_ascii_space_start(c.text), c.start) << c.text;
        EXPECT_EQ(trim_ows(c.text), c.ows) << c.text;
    }
}

TEST(Ascii, FoldsOnlyAToZ) {
    EXPECT_EQ(ascii_lower("Content-TYPE @[`{ \xC3\x89"), "content-type @[`{ \xC3\x89");
    std::string buffer = "a much longer buffer than the text";
    ascii_lower_into("AbC", buffer);
    EXPECT_EQ(buffer, "abc");
    EXPECT_TRUE(ascii_iequal("Location", "lOCATION"));
    EXPECT_FALSE(ascii_iequal("Location", "Locations"));
    EXPECT_FALSE(ascii_iequal("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
    EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));
}

TEST(Ascii, ListTokenIsAWholeItemOfTheList) {
    const struct {
        std::string_view list, token;
        bool held;
    } cases[] = {
        {"keep-alive, Upgrade", "upgrade", true},
        {"Upgrade", "upgrade", true},
        {" close\t", "close", true},
        {"keep-alive,close", "close", true},
        // A token that is only part of an item is not the item.
        {"x-upgraded", "upgrade", false},
        {"upgrade-insecure, keep-alive", "upgrade", false},
        {"keepalive", "keep-alive", false},
        {"", "close", false},
        {",,", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_list_token(c.list, c.token), c.held) << c.list << " / " << c.token;
}

TEST(Ascii, HexDigitValues) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xC3'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

}  // namespace
}  // namespace orvik::util
