// The token estimate of message blocks and histories.
#include "tokens/history.hpp"

#include "json/writer.hpp"

namespace orvik::tokens {

// A call's name and its arguments are counted as two separate texts, so no token spans the border
// between them. counted_bytes walks the same blocks and must take in the same parts: a part
// counted here but left out there would let messages_exceed_tokens answer false for a history over
// the limit.
std::uint64_t estimate_block_tokens(const TokenCounter& counter, std::span<const ContentBlock> blocks) {
    std::uint64_t total = 0;
    for (const auto& block : blocks) {
        if (const auto* text = std::get_if<TextBlock>(&block)) {
            total += counter.count_tokens(text->text);
        } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
            total += counter.count_tokens(thinking->text);
        } else if (const auto* call = std::get_if<ToolCall>(&block)) {
            total += counter.count_tokens(call->name) + counter.count_tokens(json::dump_sized(call->arguments));
        } else if (const auto* result = std::get_if<ToolResult>(&block)) {
            total += counter.count_tokens(json::dump_sized(result->content));
        }
    }
    return total;
}

namespace {

// The bytes estimate_block_tokens counts, an upper bound of its result.
std::uint64_t counted_bytes(std::span<const ContentBlock> blocks) {
    // The bound rests on a counter giving at most one token per byte of text.
    std::uint64_t total = 0;
    for (const auto& block : blocks) {
        if (const auto* text = std::get_if<TextBlock>(&block)) {
            total += text->text.size();
        } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
            total += thinking->text.size();
        } else if (const auto* call = std::get_if<ToolCall>(&block)) {
            total += call->name.size() + json::dump_size(call->arguments);
        } else if (const auto* result = std::get_if<ToolResult>(&block)) {
            total += json::dump_size(result->content);
        }
    }
    return total;
}

std::uint64_t message_bytes(const Message& message) {
    auto& measure = message.measure;
    // Tests whether a size is stored, not its value, so a message of 0 bytes is measured once too.
    // A size once stored does not follow later edits of blocks.
    if (!measure.bytes) measure.bytes = counted_bytes(message.blocks);
    return *measure.bytes;
}

std::uint64_t message_tokens(const TokenCounter& counter, const Message& message) {
    auto& measure = message.measure;
    if (measure.counter != counter.counter_id()) {
        // Only the last counter's result is kept, so two counters used in turn recount each time.
        // The id is written after the count: if counting throws, the old id still stands beside
        // the old count.
        measure.tokens = estimate_block_tokens(counter, message.blocks);
        measure.counter = counter.counter_id();
    }
    return measure.tokens;
}

}  // namespace

bool messages_exceed_tokens(const TokenCounter& counter, std::span<const Message> messages, std::uint64_t limit) {
    std::uint64_t bytes = 0;
    for (const auto& message : messages) bytes += message_bytes(message);
    // Equality is enough, as the question is whether the count is above the limit. With 13 + 9
    // bytes, a limit of 22 ends here and a limit of 21 goes on to the count.
    if (bytes <= limit) return false;
    return estimate_messages_tokens(counter, messages) > limit;
}

std::uint64_t estimate_messages_tokens(const TokenCounter& counter, std::span<const Message> messages) {
    std::uint64_t total = 0;
    for (const auto& message : messages) total += message_tokens(counter, message);
    return total;
}

}  // namespace orvik::tokens
