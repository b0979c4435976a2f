// Golden tests of the price table, the per-response cost and the cost line.
#include "turn_cost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvik::cli {
namespace {

// Pins the price table, the cost split and the cost line to exact values. The helper builds a
// token count whose cache fields stay empty unless given, so a case can leave either one
// unreported. The tests take a table from default_model_pricing, price single responses with
// lookup_model_pricing and then feed a whole turn to TurnCost. Prices are per million tokens, so a
// case with 1000000 tokens of one kind costs exactly the price itself.
TokenUsage usage(std::uint64_t in, std::uint64_t out, std::optional<std::uint64_t> hit = {},
                 std::optional<std::uint64_t> miss = {}) {
    TokenUsage u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.prompt_cache_hit_tokens = hit;
    u.prompt_cache_miss_tokens = miss;
    return u;
}

TEST(TurnCost, SplitsInputTokensIntoCacheHitsAndMisses) {
    const PriceTable table = default_model_pricing(std::nullopt);
    // With hits alone, the misses are the rest of the input: 1000 - 600 = 400. With neither figure
    // all input counts as misses. Hits of 300 against an input of 100 leave 0 misses, not an
    // unsigned wrap. When both are given, 7 and 9 are priced as they stand and the input count of
    // 5 plays no part.
    struct Case {
        TokenUsage usage;
        double hit, miss, output;
    } cases[] = {
        {usage(1000, 500, 600), 600 * 0.02 / 1e6, 400 * 1.0 / 1e6, 500 * 2.0 / 1e6},
        {usage(1000, 0), 0, 1000 * 1.0 / 1e6, 0},
        {usage(100, 0, std::nullopt, 300), 0, 300 * 1.0 / 1e6, 0},
        {usage(100, 0, 300), 300 * 0.02 / 1e6, 0, 0},
        {usage(5, 0, 7, 9), 7 * 0.02 / 1e6, 9 * 1.0 / 1e6, 0},
    };
    for (const auto& c : cases) {
        const auto cost = lookup_model_pricing(table, "deepseek-v4-flash", c.usage);
        ASSERT_TRUE(cost);
        EXPECT_DOUBLE_EQ(cost->input_cache_hit_cost, c.hit);
        EXPECT_DOUBLE_EQ(cost->input_cache_miss_cost, c.miss);
        EXPECT_DOUBLE_EQ(cost->output_cost, c.output);
        // Exact equality on purpose: floating-point sums depend on grouping, so the total has to
        // add misses and hits first, then output.
        EXPECT_EQ(cost->total_cost, (c.miss + c.hit) + c.output);
    }
    const auto first = lookup_model_pricing(table, "deepseek-v4-flash", usage(1000, 500, 600));
    // 600 * 0.02 + 400 * 1.0 + 500 * 2.0 = 1412, divided by a million.
    EXPECT_NEAR(first->total_cost, 0.001412, 1e-12);
    EXPECT_EQ(format_cost(first->total_cost), "¥0.0014");
}

TEST(TurnCost, MapsModelNamesOntoTheBuiltInPrices) {
    const PriceTable table = default_model_pricing(std::nullopt);
    const TokenUsage u = usage(1000000, 0);
    // A suffix after a dash is accepted for the two v4 names but not for deepseek-chat, and the
    // upper-case flash name finds no price.
    const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
        {"deepseek-v4-flash", 1.0},   {"DeepSeek-Chat", 1.0},    {"deepseek-v4-flash-x", 1.0},
        {"deepseek-v4-pro", 3.132},   {"deepseek-v4-pro-0501", 3.132},
        {"DEEPSEEK-V4-FLASH", std::nullopt}, {"deepseek-reasoner", std::nullopt}, {"deepseek-chat-2", std::nullopt},
        {"deepseek-v4", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& [model, miss_price] : cases) {
        const auto cost = lookup_model_pricing(table, model, u);
        ASSERT_EQ(cost.has_value(), miss_price.has_value()) << model.value_or("(none)");
        if (cost) {
            EXPECT_DOUBLE_EQ(cost->total_cost, *miss_price) << *model;
        }
    }
}

TEST(TurnCost, ConfiguredPricesMergePriceByPrice) {
    // An empty price keeps the built-in one, so deepseek-v4-pro changes only its 7.0. Nothing
    // built in fills the gap in house-model, so it stays unpriced.
    std::map<std::string, BillingModelPricing> configured = {
        {"deepseek-v4-pro", {std::nullopt, std::nullopt, 7.0}},
        {"house-model", {1.0, 2.0, std::nullopt}},
        {"deepseek-chat", {0.5, 0.5, 0.5}},
    };
    const PriceTable table = default_model_pricing(configured);
    const BillingModelPricing pro = table.at("deepseek-v4-pro");
    EXPECT_EQ(pro, (BillingModelPricing{0.0261, 3.132, 7.0}));
    EXPECT_FALSE(lookup_model_pricing(table, "house-model", usage(10, 10)));
    EXPECT_DOUBLE_EQ(lookup_model_pricing(table, "deepseek-chat", usage(1000000, 0))->total_cost, 0.5);
    // Only the exact name uses the configured entry; other spellings still map to flash.
    EXPECT_DOUBLE_EQ(lookup_model_pricing(table, "DeepSeek-Chat", usage(1000000, 0))->total_cost, 1.0);
}

TEST(TurnCost, FormatsAmountsByMagnitude) {
    // The unit follows the amount before rounding: 999999.99 is still below a million and prints
    // as 1000.0k. Zero, negative amounts and NaN share the bare ¥0.
    const std::pair<double, std::string> cases[] = {
        {999.96, "¥999.96"}, {1500, "¥1.5k"},   {2500000, "¥2.5m"},      {0.5, "¥0.500"},
        {0.00004, "¥0.0000"}, {999999.99, "¥1000.0k"}, {1, "¥1.00"},    {0.01, "¥0.010"},
        {0, "¥0"},           {-3, "¥0"},        {std::nan(""), "¥0"},
    };
    for (const auto& [amount, text] : cases) EXPECT_EQ(format_cost(amount), text) << amount;
}

TEST(TurnCost, SumsATurnIntoOneLine) {
    TurnCost turn(default_model_pricing(std::nullopt));
    EXPECT_EQ(turn.line(), std::nullopt);
    // Responses without a price add nothing, so the line stays absent.
    turn.add("unknown-model", usage(1000, 1000));
    turn.add(std::nullopt, usage(1000, 1000));
    EXPECT_EQ(turn.line(), std::nullopt);
    turn.add("deepseek-v4-flash", usage(1000000, 0));
    turn.add("deepseek-v4-pro", usage(0, 1000000));
    EXPECT_EQ(turn.line(), "Estimated cost: ¥7.26");
}

}  // namespace
}  // namespace orvik::cli
