/*
 * Checks nests_deeper_than on both sides of its limit, for valid and broken JSON, and the wording
 * of its error text.
 */
#include "json/nesting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvik::json {
namespace {

TEST(JsonNesting, CountsBracketsOutsideStrings) {
    // Builds n arrays inside one another: 3 gives "[[[]]]".
    const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // In "]]]][[" the surplus closing brackets must not push the depth below zero; the last two
    // then reach 2, over the limit of 1.
    struct Case {
        std::string text;
        std::size_t limit;
        bool deeper;
    } cases[] = {
        {nested(3), 3, false},
        {nested(4), 3, true},
        {R"({"a":[{"b":[]}]})", 4, false},
        {R"({"a":[{"b":[]}]})", 3, true},
        {"[[]],[[]],[[]]", 2, false},  // depth comes back down between values
        {R"(["[[[[", "{{{{"])", 1, false},
        {R"(["\"[[[[", "\\", [[]]])", 3, false},
        {R"(["\"[[[[", "\\", [[[]]]])", 3, true},
        {R"("unterminated [[[[)", 1, false},
        {"]]]][[", 1, true},
        {"", 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(nests_deeper_than(c.text, c.limit), c.deeper) << c.text;
    EXPECT_TRUE(nests_deeper_than(nested(kMaxOutsideDepth + 1)));
    EXPECT_FALSE(nests_deeper_than(nested(kMaxOutsideDepth)));
    EXPECT_EQ(too_deep_text(), "nesting deeper than 512 levels");
}

}  // namespace
}  // namespace orvik::json
