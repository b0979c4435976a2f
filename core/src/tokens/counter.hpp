// Anything that can count the model tokens of a text (every model provider).
#pragma once

#include <cstdint>
#include <string_view>

namespace orvik::tokens {

// The counting side of a model provider, so the history estimate needs no
// provider headers. Implementations are safe to call from several threads.
class TokenCounter {
public:
    virtual ~TokenCounter() = default;
    // Never more than the text's byte count: every token covers at least one byte.
    virtual std::uint64_t count_tokens(std::string_view text) const = 0;
};

}  // namespace orvik::tokens
