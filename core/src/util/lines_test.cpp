// Splitting text into lines.
#include "util/lines.hpp"

#include <gtest/gtest.h>

namespace orvik::util {
namespace {

TEST(Lines, SplitLines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), V{});
    EXPECT_EQ(split_lines("a"), V{"a"});
    EXPECT_EQ(split_lines("a\n"), V{"a"});
    EXPECT_EQ(split_lines("a\r\nb\r\n"), (V{"a", "b"}));
    EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
    // The second line feed ends an empty line; nothing follows it, so no third line appears.
    EXPECT_EQ(split_lines("a\n\n"), (V{"a", ""}));
    // A carriage return is dropped only right before a line feed.
    EXPECT_EQ(split_lines("a\rb"), V{"a\rb"});
}

}  // namespace
}  // namespace orvik::util
