// The size of a conversation in tokens, as the runtime measures it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tokens/counter.hpp"
#include "types/message.hpp"

namespace orvik::tokens {

// Sum over the blocks with no overhead: texts of Text and Thinking, a call's
// name plus its arguments as compact JSON, a result's content as compact
// JSON. Ids, tool names of results, roles and flags are not counted.
std::uint64_t estimate_block_tokens(const TokenCounter& counter, std::span<const ContentBlock> blocks);
std::uint64_t estimate_messages_tokens(const TokenCounter& counter, std::span<const Message> messages);

}  // namespace orvik::tokens
