// The token estimate of message blocks and histories.
#include "tokens/history.hpp"

#include "json/writer.hpp"

namespace orvik::tokens {

std::uint64_t estimate_block_tokens(const TokenCounter& counter, std::span<const ContentBlock> blocks) {
    std::uint64_t total = 0;
    for (const auto& block : blocks) {
        if (const auto* text = std::get_if<TextBlock>(&block)) {
            total += counter.count_tokens(text->text);
        } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
            total += counter.count_tokens(thinking->text);
        } else if (const auto* call = std::get_if<ToolCall>(&block)) {
            total += counter.count_tokens(call->name) + counter.count_tokens(json::dump(call->arguments));
        } else if (const auto* result = std::get_if<ToolResult>(&block)) {
            total += counter.count_tokens(json::dump(result->content));
        }
    }
    return total;
}

std::uint64_t estimate_messages_tokens(const TokenCounter& counter, std::span<const Message> messages) {
    std::uint64_t total = 0;
    for (const auto& message : messages) total += estimate_block_tokens(counter, message.blocks);
    return total;
}

}  // namespace orvik::tokens
