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
// The sum of estimate_block_tokens over the messages. Each message's count is
// kept with it (Message::measure), so only messages not counted before by
// this counter are counted.
std::uint64_t estimate_messages_tokens(const TokenCounter& counter, std::span<const Message> messages);

// Whether estimate_messages_tokens would exceed `limit`. A history of at most
// `limit` bytes cannot, so it is not counted: the first turns of a session do
// not load the vocabulary for it.
bool messages_exceed_tokens(const TokenCounter& counter, std::span<const Message> messages, std::uint64_t limit);

}  // namespace orvik::tokens
