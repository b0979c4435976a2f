// Prices of model responses in currency units per million tokens.
#include "turn_cost.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orvik::cli {
namespace {

constexpr std::string_view kFlash = "deepseek-v4-flash";
constexpr std::string_view kPro = "deepseek-v4-pro";

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::optional<std::string> priced_name(const PriceTable& table, const std::string& model) {
    if (table.contains(model)) return model;
    if (equals_ascii_nocase(model, "deepseek-chat")) return std::string(kFlash);
    if (model.starts_with(kFlash)) return std::string(kFlash);
    if (model.starts_with(kPro)) return std::string(kPro);
    return std::nullopt;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

PriceTable default_model_pricing(const std::optional<std::map<std::string, BillingModelPricing>>& configured) {
    PriceTable table = {
        {std::string(kFlash), {0.02, 1.0, 2.0}},
        {std::string(kPro), {0.0261, 3.132, 6.264}},
    };
    if (!configured) return table;
    for (const auto& [name, prices] : *configured) {
        BillingModelPricing& entry = table[name];
        if (prices.input_cache_hit_per_million) entry.input_cache_hit_per_million = prices.input_cache_hit_per_million;
        if (prices.input_cache_miss_per_million)
            entry.input_cache_miss_per_million = prices.input_cache_miss_per_million;
        if (prices.output_per_million) entry.output_per_million = prices.output_per_million;
    }
    return table;
}

std::optional<UsageCost> lookup_model_pricing(const PriceTable& table, const std::optional<std::string>& model,
                                              const TokenUsage& usage) {
    if (!model) return std::nullopt;
    const auto name = priced_name(table, *model);
    if (!name) return std::nullopt;
    const auto it = table.find(*name);
    if (it == table.end()) return std::nullopt;
    const BillingModelPricing& p = it->second;
    if (!p.input_cache_hit_per_million || !p.input_cache_miss_per_million || !p.output_per_million)
        return std::nullopt;

    const auto& hit_count = usage.prompt_cache_hit_tokens;
    const auto& miss_count = usage.prompt_cache_miss_tokens;
    const std::uint64_t hit = hit_count ? *hit_count : miss_count ? saturating_sub(usage.input_tokens, *miss_count) : 0;
    const std::uint64_t miss =
        miss_count ? *miss_count : hit_count ? saturating_sub(usage.input_tokens, *hit_count) : usage.input_tokens;

    UsageCost cost;
    cost.input_cache_hit_cost = *p.input_cache_hit_per_million * static_cast<double>(hit) / 1000000.0;
    cost.input_cache_miss_cost = *p.input_cache_miss_per_million * static_cast<double>(miss) / 1000000.0;
    cost.output_cost = *p.output_per_million * static_cast<double>(usage.output_tokens) / 1000000.0;
    cost.total_cost = (cost.input_cache_miss_cost + cost.input_cache_hit_cost) + cost.output_cost;
    return cost;
}

std::string format_cost(double x) {
    if (x >= 1000000) return fmt::format("¥{:.1f}m", x / 1000000);
    if (x >= 1000) return fmt::format("¥{:.1f}k", x / 1000);
    if (x >= 1) return fmt::format("¥{:.2f}", x);
    if (x >= 0.01) return fmt::format("¥{:.3f}", x);
    if (x > 0) return fmt::format("¥{:.4f}", x);
    return "¥0";
}

void TurnCost::add(const std::optional<std::string>& model, const TokenUsage& usage) {
    if (auto cost = lookup_model_pricing(table_, model, usage)) total_ += cost->total_cost;
}

std::optional<std::string> TurnCost::line() const {
    if (!(total_ > 0)) return std::nullopt;
    return fmt::format("Estimated cost: {}", format_cost(total_));
}

}  // namespace orvik::cli
