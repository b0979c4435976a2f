// The contract of a history compaction strategy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "provider/traits.hpp"
#include "types/error.hpp"
#include "types/message.hpp"

namespace orvik::compaction {

// Shrinks a conversation history that has grown too large. Shared by every
// copy of an agent configuration; compact() is given the session's history
// exclusively and may ask the model for help. It blocks, and returns promptly
// with an error once `stop` is requested, leaving the history unchanged.
class CompactionStrategy {
public:
    virtual ~CompactionStrategy() = default;
    // Its name and settings, for logs and debug output.
    virtual std::string description() const = 0;
    // True when the history was replaced. `budget`, when given, is the token
    // estimate to get under in place of the strategy's own threshold when that is
    // larger: the service has said the history is too long, whatever the estimate.
    virtual Result<bool> compact(std::vector<Message>& history, const provider::ModelProvider& provider,
                                 std::stop_token stop, std::optional<std::uint64_t> budget) const = 0;
};

using CompactionStrategyPtr = std::shared_ptr<const CompactionStrategy>;

}  // namespace orvik::compaction
