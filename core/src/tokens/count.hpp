// Exact cl100k_base token counts, with the byte estimate when the vocabulary
// cannot be loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tokens/bpe_encoder.hpp"

namespace orvik::tokens {

// An encoder loaded on the first non-empty count, exactly once even when
// several threads ask together (the others wait and share the result). A load
// failure is reported once through `on_failure` (by default a warning under
// the target "orvik_agent::tokens") and remembered: from then on every count
// is the byte estimate.
class LazyTokenCounter {
public:
    using Loader = std::function<std::expected<BpeEncoder, std::string>()>;
    using FailureSink = std::function<void(const std::string& reason)>;

    explicit LazyTokenCounter(Loader loader, FailureSink on_failure = {});

    std::uint64_t count(std::string_view text) const;
    // The encoder, loading it if needed; nullptr when loading failed.
    const BpeEncoder* encoder() const;

private:
    Loader loader_;
    FailureSink on_failure_;
    mutable std::once_flag once_;
    mutable std::optional<BpeEncoder> encoder_;
};

// The process-wide counter over the embedded cl100k_base vocabulary.
const LazyTokenCounter& cl100k_counter();

// The exact count (what the DeepSeek client reports); "" is 0 without loading.
std::uint64_t count_tokens(std::string_view text);

}  // namespace orvik::tokens
