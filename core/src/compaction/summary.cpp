// SummaryCompaction: the split of the history, the summary request and the replacement.
#include "compaction/summary.hpp"

#include <fmt/format.h>

#include "tokens/history.hpp"
#include "util/truncate.hpp"

namespace orvik::compaction {

SummaryCompaction::SummaryCompaction(std::uint64_t max_tokens, std::uint64_t keep_recent, Clock clock,
                                     std::uint64_t max_argument_chars)
    : max_tokens_(max_tokens),
      keep_recent_(keep_recent),
      clock_(std::move(clock)),
      max_argument_chars_(max_argument_chars) {}

std::string SummaryCompaction::description() const {
    return fmt::format("SummaryCompaction {{ max_tokens: {}, keep_recent: {} }}", max_tokens_, keep_recent_);
}

namespace {

// Whether keeping history[at..] would part a call from its result: the message there
// is a tool result, or only notices stand between it and one.
bool parts_call_from_result(const std::vector<Message>& history, std::size_t at) {
    while (at < history.size() && history[at].role == Role::System) ++at;
    return at < history.size() && history[at].role == Role::Tool;
}

bool truncate_strings(nlohmann::json& value, std::uint64_t max_chars) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() <= max_chars) return false;
        value = nlohmann::json{{"original_char_count", text.size()},
                               {"preview", std::string(util::truncate_chars(text, max_chars))},
                               {"truncated", true}};
        return true;
    }
    bool changed = false;
    if (value.is_object() || value.is_array())
        for (auto& item : value) changed = truncate_strings(item, max_chars) || changed;
    return changed;
}

}  // namespace

bool truncate_message_texts(std::span<Message> messages, std::uint64_t max_chars) {
    bool changed = false;
    for (Message& message : messages) {
        bool here = false;
        for (ContentBlock& block : message.blocks) {
            auto* text = std::get_if<TextBlock>(&block);
            if (!text || text->text.size() <= max_chars) continue;
            nlohmann::json value = text->text;
            truncate_strings(value, max_chars);
            text->text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            here = true;
        }
        if (here) message.measure.forget();
        changed = changed || here;
    }
    return changed;
}

bool truncate_tool_call_arguments(std::span<Message> messages, std::uint64_t max_chars) {
    bool changed = false;
    for (Message& message : messages) {
        bool here = false;
        for (ContentBlock& block : message.blocks)
            if (auto* call = std::get_if<ToolCall>(&block)) here = truncate_strings(call->arguments, max_chars) || here;
        if (here) message.measure.forget();
        changed = changed || here;
    }
    return changed;
}

SummarySplit summary_split(const std::vector<Message>& history, std::uint64_t keep_recent) {
    const std::size_t n = history.size();
    // A notice pushed later is System too; only what came before the first user input is the session's own.
    std::size_t prefix = 0;
    while (prefix < n && history[prefix].role != Role::User) ++prefix;
    const std::size_t tail = n > keep_recent ? n - static_cast<std::size_t>(keep_recent) : 0;
    if (prefix >= tail) return {prefix, prefix};
    std::size_t cut = tail;
    while (cut > prefix && parts_call_from_result(history, cut)) --cut;
    return {prefix, cut};
}

Result<bool> SummaryCompaction::compact(std::vector<Message>& history, const provider::ModelProvider& provider,
                                        std::stop_token stop, std::optional<std::uint64_t> budget) const {
    const std::size_t n = history.size();
    const auto [prefix, cut] = summary_split(history, keep_recent_);
    if (prefix >= cut) return false;
    const std::uint64_t limit = budget ? std::min(*budget, max_tokens_) : max_tokens_;
    if (!tokens::messages_exceed_tokens(provider, history, limit)) return false;
    // A tail over the limit would stay over it after any summary, and every
    // later iteration would ask for one more: its long texts are cut too.
    if (tokens::messages_exceed_tokens(provider, std::span<const Message>(history).subspan(cut), limit)) {
        const bool arguments = truncate_tool_call_arguments(history, max_argument_chars_);
        const bool texts = truncate_message_texts(std::span<Message>(history).subspan(cut), max_argument_chars_);
        if ((arguments || texts) && !tokens::messages_exceed_tokens(provider, history, limit)) return true;
    }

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
