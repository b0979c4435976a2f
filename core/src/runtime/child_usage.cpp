// Summing child usage per model.
#include "runtime/child_usage.hpp"

namespace orvik::runtime {
namespace {

std::optional<std::uint64_t> sum(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return *a + *b;
}

}  // namespace

void ChildUsage::add(const std::optional<std::string>& model, const TokenUsage& usage) {
    std::lock_guard lock(mutex_);
    // Entries merge only when the cache counts were reported alike: the price
    // of a missing count is derived from the others, which a sum would upset.
    for (auto& entry : entries_) {
        auto& held = entry.usage;
        if (entry.model != model || held.prompt_cache_hit_tokens.has_value() != usage.prompt_cache_hit_tokens.has_value() ||
            held.prompt_cache_miss_tokens.has_value() != usage.prompt_cache_miss_tokens.has_value())
            continue;
        held.input_tokens += usage.input_tokens;
        held.output_tokens += usage.output_tokens;
        held.total_tokens = sum(held.total_tokens, usage.total_tokens);
        held.prompt_cache_hit_tokens = sum(held.prompt_cache_hit_tokens, usage.prompt_cache_hit_tokens);
        held.prompt_cache_miss_tokens = sum(held.prompt_cache_miss_tokens, usage.prompt_cache_miss_tokens);
        held.reasoning_tokens = sum(held.reasoning_tokens, usage.reasoning_tokens);
        return;
    }
    entries_.push_back({model, usage});
}

void ChildUsage::add_all(std::vector<Entry> entries) {
    for (const auto& entry : entries) add(entry.model, entry.usage);
}

std::vector<ChildUsage::Entry> ChildUsage::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
}

}  // namespace orvik::runtime
