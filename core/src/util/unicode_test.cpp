#include "util/unicode.hpp"

#include <gtest/gtest.h>

namespace orvik::util {
namespace {

TEST(ToLower, FullUnicode) {
    EXPECT_EQ(to_lower("ABC def"), "abc def");
    EXPECT_EQ(to_lower("ÜBER"), "über");
    EXPECT_EQ(to_lower("ΣΟΦΟΣ"), "σοφος");  // final sigma
    EXPECT_EQ(to_lower("İ"), "i\xCC\x87");  // full mapping, not the Turkish locale
    EXPECT_EQ(to_lower("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace orvik::util
