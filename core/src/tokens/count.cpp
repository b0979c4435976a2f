// The lazily loaded process-wide token counter.
#include "tokens/count.hpp"

#include "tokens/estimate.hpp"
#include "trace/trace.hpp"

namespace orvik::tokens {
namespace {

// Counts tokens with an encoder that is loaded by the first count needing it, and with the byte
// estimate once loading has failed. The free functions share one process-wide counter.
void warn_load_failed(const std::string& reason) {
    trace::warn("orvik_agent::tokens",
                "failed to load the cl100k_base vocabulary; token counts fall back to the characters/4 heuristic",
                {{"error", reason}});
}

}  // namespace

LazyTokenCounter::LazyTokenCounter(Loader loader, FailureSink on_failure)
    : loader_(std::move(loader)), on_failure_(on_failure ? std::move(on_failure) : FailureSink(&warn_load_failed)) {}

const BpeEncoder* LazyTokenCounter::encoder() const {
    // Returning from call_once makes the load's writes visible to this thread, so `encoder_` can
    // be read below without a lock. A loader that throws leaves the flag unset, and the next call
    // tries again.
    std::call_once(once_, [this] {
        auto loaded = loader_();
        if (loaded) {
            encoder_.emplace(std::move(*loaded));
        } else {
            on_failure_(loaded.error());
        }
    });
    return encoder_ ? &*encoder_ : nullptr;
}

std::uint64_t LazyTokenCounter::count(std::string_view text) const {
    if (text.empty()) return 0;
    const BpeEncoder* enc = encoder();
    return enc ? enc->count(text) : estimate_tokens(text);
}

const LazyTokenCounter& cl100k_counter() {
    // A function-local static is built once, on first use, even under concurrent calls.
    static const LazyTokenCounter counter(&BpeEncoder::try_load_cl100k);
    return counter;
}

std::uint64_t count_tokens(std::string_view text) { return cl100k_counter().count(text); }

}  // namespace orvik::tokens
