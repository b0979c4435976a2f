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

std::size_t newest_prompt_index(const std::vector<Message>& history) {
    for (std::size_t i = history.size(); i-- > 0;)
        if (history[i].role == Role::User) return i;
    return history.size();
}

bool is_cut_prompt(const Message& message) {
    for (const ContentBlock& block : message.blocks)
        if (const auto* text = std::get_if<TextBlock>(&block);
            text && text->text.find(kPromptCutMark) != std::string::npos)
            return true;
    return false;
}

namespace {

// The longest suffix of at most `max_bytes` bytes that starts on a character boundary.
std::string_view suffix_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t from = text.size() - max_bytes;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return text.substr(from);
}

}  // namespace

bool cut_prompt_to_fit(Message& prompt, const tokens::TokenCounter& counter, std::uint64_t allowed) {
    TextBlock* longest = nullptr;
    for (ContentBlock& block : prompt.blocks)
        if (auto* text = std::get_if<TextBlock>(&block); text && (!longest || text->text.size() > longest->text.size()))
            longest = text;
    if (!longest) return false;
    bool changed = false;
    // Tokens are not bytes: each try keeps the share of the text that the last count says fits.
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::uint64_t total = tokens::estimate_block_tokens(counter, prompt.blocks);
        if (total <= allowed) break;
        const std::string& text = longest->text;
        const std::uint64_t own = counter.count_tokens(text);
        const std::uint64_t others = total - std::min(total, own);
        const std::uint64_t room = allowed > others ? allowed - others : 0;
        std::size_t keep = own == 0 ? 0 : std::size_t(double(text.size()) * double(room) / double(own) * 0.9);
        keep = std::max(keep, kMinKeptPromptBytes);
        if (keep >= text.size()) {
            if (text.size() <= kMinKeptPromptBytes) break;
            keep = text.size() * 9 / 10;
        }
        // The question usually stands at the end, so the tail is kept as well as the head.
        const std::string_view head = util::prefix_bytes(text, keep / 2);
        const std::string_view tail = suffix_bytes(text, keep - head.size());
        const std::size_t dropped = text.size() - head.size() - tail.size();
        std::string shortened;
        shortened.reserve(keep + 160);
        shortened.append(head);
        shortened += fmt::format(
            "\n\n[{} {} bytes of this prompt were cut here: it alone was larger than the model's "
            "context allows]\n\n",
            kPromptCutMark, dropped);
        shortened.append(tail);
        longest->text = std::move(shortened);
        prompt.measure.forget();
        changed = true;
    }
    return changed;
}

namespace {

// Previews of the long texts and tool-call arguments of every message but the newest prompt.
bool shorten_older_texts(std::vector<Message>& history, std::uint64_t max_chars) {
    const std::size_t newest = newest_prompt_index(history);
    bool changed = truncate_tool_call_arguments(history, max_chars);
    for (std::size_t i = 0; i < history.size(); ++i)
        if (i != newest)
            changed = truncate_message_texts(std::span<Message>(history).subspan(i, 1), max_chars) || changed;
    return changed;
}

// The tokens of the history beside the newest prompt's own.
std::uint64_t tokens_beside_newest(const std::vector<Message>& history, const tokens::TokenCounter& counter) {
    const std::size_t newest = newest_prompt_index(history);
    const std::uint64_t all = tokens::estimate_messages_tokens(counter, history);
    if (newest >= history.size()) return all;
    return all - std::min(all, tokens::estimate_block_tokens(counter, history[newest].blocks));
}

// Cuts the newest prompt to what the rest of the history leaves of `limit`.
bool cut_newest_prompt(std::vector<Message>& history, const tokens::TokenCounter& counter, std::uint64_t limit) {
    const std::size_t newest = newest_prompt_index(history);
    if (newest >= history.size()) return false;
    const std::uint64_t others = tokens_beside_newest(history, counter);
    return cut_prompt_to_fit(history[newest], counter, limit > others ? limit - others : 0);
}

}  // namespace

Result<bool> SummaryCompaction::compact(std::vector<Message>& history, const provider::ModelProvider& provider,
                                        std::stop_token stop, std::optional<std::uint64_t> budget) const {
    const std::uint64_t limit = budget ? std::min(*budget, max_tokens_) : max_tokens_;
    if (!tokens::messages_exceed_tokens(provider, history, limit)) return false;
    const std::size_t n = history.size();
    const std::size_t newest = newest_prompt_index(history);
    auto [prefix, cut] = summary_split(history, keep_recent_);
    const auto exceeds_from = [&](std::size_t at) {
        return tokens::messages_exceed_tokens(provider, std::span<const Message>(history).subspan(at), limit);
    };
    bool changed = false;
    // A newest prompt (with what followed it) over the limit on its own is cut in any case; while
    // the older messages, as previews, take no more than half the limit, they stay beside it and
    // no summary is asked for.
    if (newest < n && exceeds_from(newest)) {
        changed = shorten_older_texts(history, max_argument_chars_);
        if (tokens_beside_newest(history, provider) <= limit / 2)
            return cut_newest_prompt(history, provider, limit) || changed;
    }
    // The newest prompt is never summarised away: when the cut passes it, it is kept after the summary.
    const bool keep_newest_apart = newest < n && newest >= prefix && newest < cut;
    // A short history, or a kept tail over the limit: everything before the newest prompt is summarised.
    if (newest < n && newest > cut && (prefix >= cut || exceeds_from(cut))) cut = newest;

    if (prefix < cut) {
        provider::ChatRequest request;
        request.messages.assign(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(cut));
        // What is summarised may itself be too long to send: its long texts go as previews.
        if (tokens::messages_exceed_tokens(provider, request.messages, limit)) {
            truncate_tool_call_arguments(request.messages, max_argument_chars_);
            truncate_message_texts(request.messages, max_argument_chars_);
        }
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
        replaced.reserve(prefix + 3 + (n - cut));
        for (std::size_t i = 0; i < prefix; ++i) replaced.push_back(std::move(history[i]));
        replaced.push_back(std::move(boundary));
        replaced.push_back(std::move(summary));
        if (keep_newest_apart) replaced.push_back(std::move(history[newest]));
        for (std::size_t i = cut; i < n; ++i) replaced.push_back(std::move(history[i]));
        history = std::move(replaced);
        changed = true;
        if (!tokens::messages_exceed_tokens(provider, history, limit)) return true;
    }

    // Then previews of the older texts still kept; the newest prompt stays whole.
    changed = shorten_older_texts(history, max_argument_chars_) || changed;
    if (!tokens::messages_exceed_tokens(provider, history, limit)) return changed;
    // Only a newest prompt that alone exceeds what is left is cut, keeping its head and its tail.
    return cut_newest_prompt(history, provider, limit) || changed;
}

}  // namespace orvik::compaction
