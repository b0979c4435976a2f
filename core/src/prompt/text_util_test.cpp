// Tests for the prompt's UTF-8 checks and line splitting.
#include "prompt/text_util.hpp"

#include <gtest/gtest.h>

namespace orvik::prompt {
namespace {

TEST(PromptTextUtil, Utf8Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true},
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // stray continuation
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(PromptTextUtil, LossyConversionAndCharacterCount) {
    EXPECT_EQ(to_valid_utf8("a\xFF" "b\xE2\x80" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
    EXPECT_EQ(to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(count_chars("caf\xC3\xA9 \xE2\x80\x94"), 6u);
}

TEST(PromptTextUtil, SplitLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_lines(""), V{});
    EXPECT_EQ(split_lines("a"), V{"a"});
    EXPECT_EQ(split_lines("a\n"), V{"a"});
    EXPECT_EQ(split_lines("a\r\nb\r\n"), (V{"a", "b"}));
    EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
    EXPECT_EQ(split_lines("a\n\n"), (V{"a", ""}));
    EXPECT_EQ(split_lines("a\rb"), V{"a\rb"});
}

}  // namespace
}  // namespace orvik::prompt
