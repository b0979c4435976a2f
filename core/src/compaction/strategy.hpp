// The contract of a history compaction strategy.
#pragma once

#include <memory>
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
    // True when the history was replaced.
    virtual Result<bool> compact(std::vector<Message>& history, const provider::ModelProvider& provider,
                                 std::stop_token stop) const = 0;
};

using CompactionStrategyPtr = std::shared_ptr<const CompactionStrategy>;

}  // namespace orvik::compaction
