// Anything that can count the model tokens of a text (every model provider).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orvik::tokens {

// The counting side of a model provider, so the history estimate needs no
// provider headers. Implementations are safe to call from several threads.
class TokenCounter {
public:
    TokenCounter() noexcept : id_(next_id()) {}
    TokenCounter(const TokenCounter&) noexcept : id_(next_id()) {}
    TokenCounter& operator=(const TokenCounter&) noexcept { return *this; }
    virtual ~TokenCounter() = default;
    // Never 0 and never the same for two counters of one process, so a count
    // kept with a message says whose it is (an address could be reused).
    std::uint64_t counter_id() const noexcept { return id_; }
    // Never more than the text's byte count: every token covers at least one byte.
    virtual std::uint64_t count_tokens(std::string_view text) const = 0;

private:
    static std::uint64_t next_id() noexcept {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    std::uint64_t id_;
};

}  // namespace orvik::tokens
