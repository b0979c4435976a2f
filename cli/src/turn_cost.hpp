// The per-model price table and the "Estimated cost" figure of a console turn.
#pragma once

#include "config/file_config.hpp"
#include "types/message.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvik::cli {

using config::BillingModelPricing;
using PriceTable = std::unordered_map<std::string, BillingModelPricing>;

struct UsageCost {
    double input_cache_hit_cost = 0;
    double input_cache_miss_cost = 0;
    double output_cost = 0;
    double total_cost = 0;
};

// The built-in prices with the configured `billing.models` entries merged in, price by price.
PriceTable default_model_pricing(const std::optional<std::map<std::string, BillingModelPricing>>& configured);
// What one response cost; nullopt without a model name or a complete price record.
std::optional<UsageCost> lookup_model_pricing(const PriceTable& table, const std::optional<std::string>& model,
                                              const TokenUsage& usage);
// "¥0.0014", "¥1.5k", ...
std::string format_cost(double amount);

// A turn's running total, as the console runners keep it.
class TurnCost {
public:
    explicit TurnCost(PriceTable table) : table_(std::move(table)) {}
    void add(const std::optional<std::string>& model, const TokenUsage& usage);
    // "Estimated cost: ...", or nullopt when nothing was priced above 0.
    std::optional<std::string> line() const;

private:
    PriceTable table_;
    double total_ = 0;
};

}  // namespace orvik::cli
