#include "util/debug_text.hpp"

#include <gtest/gtest.h>

namespace orvik::util {
namespace {

TEST(DebugQuote, EscapesWhatCannotBeSeen) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"shop", R"("shop")"},
        {"say \"hi\" \\ \n\r\t", R"("say \"hi\" \\ \n\r\t")"},
        {std::string("a\0b\x1b\x7f", 5), R"("a\0b\u{1b}\u{7f}")"},
        {"zero\xE2\x80\x8Bwidth soft\xC2\xAD next\xC2\x85 bom\xEF\xBB\xBF", R"("zero\u{200b}width soft\u{ad} next\u{85} bom\u{feff}")"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
        // Ill-formed bytes are copied as they are, never read as a character they do not spell.
        {"lone \x85 overlong \xC0\x80 cut \xE2\x80", "\"lone \x85 overlong \xC0\x80 cut \xE2\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace orvik::util
