// Member lookups on values of any type.
#include "json/member.hpp"

#include <gtest/gtest.h>

namespace orvik::json {
namespace {

TEST(JsonMember, FindsOnlyMembersOfObjects) {
    const auto object = nlohmann::json::parse(R"({"a": 1, "n": null})");
    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(find_member(object, "a"), nullptr);
    EXPECT_EQ(*find_member(object, "a"), 1);
    ASSERT_NE(find_member(object, "n"), nullptr);  // present, though null
    EXPECT_EQ(find_member(object, "b"), nullptr);
    EXPECT_EQ(find_member(nlohmann::json::parse(R"(["a"])"), "a"), nullptr);
    // The string equals the key, yet only objects have members.
    EXPECT_EQ(find_member(nlohmann::json("a"), "a"), nullptr);
}

TEST(JsonMember, UnsignedOnlyForNonNegativeIntegers) {
    // The parser stores -1 as signed and 1.0 as a float, so neither counts as unsigned, though 1.0
    // is a whole number. "big" is the largest value that still fits.
    const auto object = nlohmann::json::parse(R"({"u": 7, "neg": -1, "f": 1.0, "s": "7", "big": 18446744073709551615})");
    EXPECT_EQ(unsigned_member(object, "u"), 7u);
    EXPECT_EQ(unsigned_member(object, "big"), UINT64_MAX);
    for (const char* key : {"neg", "f", "s", "missing"}) EXPECT_EQ(unsigned_member(object, key), std::nullopt) << key;
    EXPECT_EQ(unsigned_member(nlohmann::json(7), "u"), std::nullopt);
}

}  // namespace
}  // namespace orvik::json
