// SummaryCompaction: the split of the history, the summary request and the replacement.
#include "compaction/summary.hpp"

#include <fmt/format.h>

#include "tokens/history.hpp"

namespace orvik::compaction {

SummaryCompaction::SummaryCompaction(std::uint64_t max_tokens, std::uint64_t keep_recent, Clock clock)
    : max_tokens_(max_tokens), keep_recent_(keep_recent), clock_(std::move(clock)) {}

std::string SummaryCompaction::description() const {
    return fmt::format("SummaryCompaction {{ max_tokens: {}, keep_recent: {} }}", max_tokens_, keep_recent_);
}

Result<bool> SummaryCompaction::compact(std::vector<Message>& history, const provider::ModelProvider& provider,
                                        std::stop_token stop) const {
    const std::uint64_t n = history.size();
    std::uint64_t prefix = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (history[i].role == Role::System) {
            prefix = i + 1;
            break;
        }
    }
    const std::uint64_t tail_start = n > keep_recent_ ? n - keep_recent_ : 0;
    // Whether there is anything to summarise is asked first: counting the tokens of a
    // history that holds a reply of many megabytes takes longer than sending it.
    if (prefix >= tail_start) return false;
    if (!tokens::messages_exceed_tokens(provider, history, max_tokens_)) return false;
    const std::uint64_t cut = tail_start;

    provider::ChatRequest request;
    request.messages.assign(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(cut));
    request.system_prompt = std::string(kSummaryInstruction);
    request.hint = provider::ReasoningHint::Summarization;
    auto reply = provider.complete(std::move(request), stop);
    if (!reply) return std::unexpected(std::move(reply.error()));

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    Message boundary = Message::user(
        fmt::format("<compact_boundary timestamp='{}' original_count='{}' summary_count='1' keep_recent='{}'/>",
                    seconds < 0 ? 0 : seconds, cut, keep_recent_));
    Message summary =
        Message::user(fmt::format("<conversation_summary>\n{}\n</conversation_summary>", reply->message.text()));

    std::vector<Message> replaced;
    replaced.reserve(prefix + 2 + (n - cut));
    for (std::uint64_t i = 0; i < prefix; ++i) replaced.push_back(std::move(history[i]));
    replaced.push_back(std::move(boundary));
    replaced.push_back(std::move(summary));
    for (std::uint64_t i = cut; i < n; ++i) replaced.push_back(std::move(history[i]));
    history = std::move(replaced);
    return true;
}

}  // namespace orvik::compaction
