// Tests of the file tools' argument lookups.
#include "tools/arguments.hpp"

#include <gtest/gtest.h>

namespace orvik::tools {
namespace {

// Checks that a field's JSON type decides and not just its presence: the number under `file_path`
// is passed over and the lookup goes on to `path`.
TEST(ToolArguments, TypedLookups) {
    nlohmann::json args = {{"file_path", 3}, {"path", "p.txt"}, {"content", nullptr}};
    EXPECT_EQ(*first_string_arg(args, {"file_path", "path"}), "p.txt");
    EXPECT_EQ(first_string_arg({{"x", 1}}, {"file_path", "path"}).error().display(),
              "validation error: missing string `file_path` or `path`");
    EXPECT_FALSE(first_string_arg(nlohmann::json::array({"file_path"}), {"file_path", "path"}));
    EXPECT_EQ(string_arg(args, "content").error().display(), "validation error: missing string `content`");

    // The value 0 must stay distinct from absent, while a negative, a fraction and a numeric
    // string all give nullopt.
    nlohmann::json numbers = {{"a", 5}, {"b", -1}, {"c", 2.5}, {"d", "7"}, {"e", 0}};
    EXPECT_EQ(uint_arg(numbers, "a"), 5u);
    EXPECT_EQ(uint_arg(numbers, "b"), std::nullopt);
    EXPECT_EQ(uint_arg(numbers, "c"), std::nullopt);
    EXPECT_EQ(uint_arg(numbers, "d"), std::nullopt);
    EXPECT_EQ(uint_arg(numbers, "e"), 0u);
}

}  // namespace
}  // namespace orvik::tools
