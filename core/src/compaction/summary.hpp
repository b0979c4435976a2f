// The summary compaction: the model summarises the older part of the history.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "compaction/strategy.hpp"
#include "tokens/counter.hpp"

namespace orvik::compaction {

inline constexpr std::string_view kSummaryInstruction =
    "Summarize the following conversation history concisely, preserving key facts, decisions, and context.";

// Keeps what the session started with (everything before the first User
// message) and about the `keep_recent` most recent messages; the messages
// between are replaced by a boundary marker and the model's summary of
// everything before the kept tail. The cut never parts a tool call from its
// result. The newest prompt (the last User message) is never summarised away:
// when the history is short, or the kept tail alone is over the limit,
// everything before the newest prompt is summarised. Whatever is still over
// the limit then loses the older texts (the string arguments of tool calls,
// and the texts of kept messages other than the newest prompt, longer than
// `max_argument_chars` become a preview), and only then, when the newest
// prompt alone is larger than what is left, its middle is cut, keeping its
// head and its tail. One compaction asks for at most one summary.
class SummaryCompaction final : public CompactionStrategy {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    SummaryCompaction(std::uint64_t max_tokens = 800000, std::uint64_t keep_recent = 12,
                      Clock clock = std::chrono::system_clock::now, std::uint64_t max_argument_chars = 50000);

    std::string description() const override;
    Result<bool> compact(std::vector<Message>& history, const provider::ModelProvider& provider,
                         std::stop_token stop, std::optional<std::uint64_t> budget) const override;

    std::uint64_t max_tokens() const { return max_tokens_; }
    std::uint64_t keep_recent() const { return keep_recent_; }

private:
    std::uint64_t max_tokens_;
    std::uint64_t keep_recent_;
    Clock clock_;
    std::uint64_t max_argument_chars_;
};

// Where the kept part of the history begins: the prefix length and the cut,
// with prefix == cut when there is nothing to summarise. The cut starts at
// `keep_recent` from the end and moves back to the assistant message whose
// calls the tail would otherwise answer, so neither side holds a call
// without its result.
struct SummarySplit {
    std::size_t prefix = 0;
    std::size_t cut = 0;
};
SummarySplit summary_split(const std::vector<Message>& history, std::uint64_t keep_recent);

// Replaces every string in the tool calls' arguments of `messages` that is
// longer than `max_chars` bytes by {"original_char_count", "preview",
// "truncated": true}, as tool results are shortened. Ids and pairing stay.
// Whether anything changed.
bool truncate_tool_call_arguments(std::span<Message> messages, std::uint64_t max_chars);

// Replaces every text block of `messages` longer than `max_chars` bytes by the
// JSON text of the same preview object. Whether anything changed.
bool truncate_message_texts(std::span<Message> messages, std::uint64_t max_chars);

// Marks the place in a prompt where its middle was cut.
inline constexpr std::string_view kPromptCutMark = "[prompt cut]";
// The least of a cut prompt that is kept, head and tail together.
inline constexpr std::size_t kMinKeptPromptBytes = 2000;

// The index of the newest prompt, the last User message; the size when there is none.
std::size_t newest_prompt_index(const std::vector<Message>& history);
// Whether the message's middle was cut (its text holds kPromptCutMark).
bool is_cut_prompt(const Message& message);
// Cuts the middle of the message's longest text, keeping its head and its tail,
// until the message's estimate is at most `allowed` tokens (never below
// kMinKeptPromptBytes of it). Whether anything changed.
bool cut_prompt_to_fit(Message& prompt, const tokens::TokenCounter& counter, std::uint64_t allowed);

}  // namespace orvik::compaction
