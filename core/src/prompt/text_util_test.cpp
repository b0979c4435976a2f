// Tests for splitting guidance texts into prompt lines.
#include "prompt/text_util.hpp"

#include <gtest/gtest.h>

namespace orvik::prompt {
namespace {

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
