// Decoding one level, and mapping decoded ranges back onto the source.
#include "sanitize/decoded_text.hpp"

#include <gtest/gtest.h>

namespace {

using orvik::sanitize::detail::decode_once;

TEST(DecodedText, DecodesEachFormAndMapsBack) {
    const struct {
        std::string source;
        std::string decoded;
    } cases[] = {
        {R"(a\nb\t\"c\"\\\/)", "a\nb\t\"c\"\\/"},
        {R"(\u0041\u00e9\ud83d\ude00\ud800x)", "A\u00e9\U0001F600\uFFFDx"},
        {"&lt;p&gt; &amp; &#39;&#x41;&nbsp;", "<p> & 'A "},
        {"%3D%26%2f%ff", "=&/%ff"},
        {"to\u200bk\u00aden\ufeff", "token"},
        {R"(\x41\x00)", "A\\x00"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_once(c.source);
        ASSERT_TRUE(decoded) << c.source;
        EXPECT_EQ(decoded->text, c.decoded) << c.source;
        // The extra entry gives a span ending at text.size() an offset too, and guarantees back()
        // an element.
        ASSERT_EQ(decoded->origin.size(), decoded->text.size() + 1);
        EXPECT_EQ(decoded->origin.back(), c.source.size());
    }
    // A bare % or & starts no form, so the result is empty, not a copy.
    EXPECT_FALSE(decode_once("plain text, C:/path and 100% & more"));
}

TEST(DecodedText, SpansCoverWholeEscapesAndRemovedCharacters) {
    const std::string source = R"(x=\u0041B\nC)";
    const auto decoded = decode_once(source);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->text, "x=AB\nC");
    // A comes from the six bytes at 2, B from the one at 8: [2, 9) in the source.
    const auto span = decoded->source_span({2, 4});  // "AB"
    EXPECT_EQ(source.substr(span.begin, span.end - span.begin), R"(\u0041B)");

    const std::string hidden = "ab\u200bcd";
    const auto visible = decode_once(hidden);
    ASSERT_TRUE(visible);
    // U+200B takes three bytes between b and c, so four decoded bytes map to seven.
    const auto whole = visible->source_span({0, 4});
    EXPECT_EQ(hidden.substr(whole.begin, whole.end - whole.begin), hidden);

    // Two levels: the second maps onto the first one's source.
    const std::string twice = R"(\\\"k\\\")";
    auto first = decode_once(twice);
    ASSERT_TRUE(first);
    auto second = decode_once(first->text);
    ASSERT_TRUE(second);
    // Until this call origin points into first->text, where k is at 2; through first's origin that
    // becomes 4, its place in twice.
    second->compose(*first);
    EXPECT_EQ(second->text, "\"k\"");
    const auto k = second->source_span({1, 2});
    EXPECT_EQ(twice.substr(k.begin, k.end - k.begin), "k");
}

}  // namespace
