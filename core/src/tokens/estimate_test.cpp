// Tests of the byte estimate.
#include "tokens/estimate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvik::tokens {
namespace {

// Probes both sides of multiples of four, where the rounding shows. The last case has 4 characters
// but 8 bytes and expects 2, so bytes are what counts.
TEST(EstimateTokens, QuarterOfTheByteLengthRoundedUp) {
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"", 0},           {"a", 1},
        {"abc", 1},        {"abcd", 1},
        {"abcde", 2},      {"123456789", 3},
        {"0123456789", 3}, {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 2},  // four 2-byte characters
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(estimate_tokens(text), expected) << text;
}

}  // namespace
}  // namespace orvik::tokens
