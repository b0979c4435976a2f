// Lossy UTF-8 decoding: each maximal ill-formed subpart becomes one U+FFFD.
#include "provider/deepseek/lossy_utf8.hpp"

#include <gtest/gtest.h>

namespace orvik::deepseek {
namespace {

TEST(LossyUtf8, ReplacesMaximalSubparts) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain ascii text, longer than eight bytes", "plain ascii text, longer than eight bytes"},
        {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\x80"
         "b",
         "a" + R + "b"},
        {"\xE2\x82"
         "A",
         R + "A"},                            // truncated three-byte sequence
        {"end\xF0\x9F\x98", "end" + R},       // cut at the end of the input
        {"\xE0\x80\x80", R + R + R},          // overlong
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xC0\xAF", R + R},
        {"\xFF", R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

}  // namespace
}  // namespace orvik::deepseek
