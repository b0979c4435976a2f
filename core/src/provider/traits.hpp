// The model-provider interface: requests, replies, stream events and the
// forms in which a provider is shared or lent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/stream.hpp"
#include "tokens/counter.hpp"
#include "types/error.hpp"
#include "types/message.hpp"
#include "types/tool_definition.hpp"

namespace orvik::provider {

// What the runtime wants from the model for one request.
enum class ReasoningHint { Thinking, Execution, Recovery, Summarization };

// "Thinking", "Execution", "Recovery" or "Summarization".
std::string_view reasoning_hint_name(ReasoningHint hint);

// One prompt section's name and the non-empty text it rendered.
struct RenderedSection {
    std::string name;
    std::string text;
    bool operator==(const RenderedSection&) const = default;
};

// The input of one model call, handed over by value.
struct ChatRequest {
    std::vector<Message> messages;
    std::vector<ToolDefinition> tools;
    std::optional<std::string> system_prompt;
    // Used by a provider only when system_prompt is absent.
    std::optional<std::vector<RenderedSection>> system_sections;
    std::optional<std::uint32_t> max_tokens;
    std::optional<ReasoningHint> hint;
    bool operator==(const ChatRequest&) const = default;
};

// A one-piece reply; `message` has role Assistant.
struct ChatResponse {
    Message message{Role::Assistant, {}};
    std::optional<TokenUsage> usage;
    std::optional<std::string> model;
    StopReason stop_reason = StopReason::EndTurn;
    bool operator==(const ChatResponse&) const = default;
};

// One item of a streamed reply. A successful stream is Started, then deltas
// and tool calls, then Finished.
struct ProviderEvent {
    struct Started {
        bool operator==(const Started&) const = default;
    };
    struct TextDelta {
        std::string text;
        bool operator==(const TextDelta&) const = default;
    };
    struct ReasoningDelta {
        std::string text;
        bool operator==(const ReasoningDelta&) const = default;
    };
    struct ToolCall {
        orvik::ToolCall call;
        bool operator==(const ToolCall&) const = default;
    };
    struct Finished {
        std::optional<TokenUsage> usage;
        StopReason stop_reason = StopReason::EndTurn;
        std::optional<std::string> model;
        bool operator==(const Finished&) const = default;
    };
    using Kind = std::variant<Started, TextDelta, ReasoningDelta, ToolCall, Finished>;

    Kind kind;

    ProviderEvent(Kind k) : kind(std::move(k)) {}
    static ProviderEvent started() { return {Started{}}; }
    static ProviderEvent text_delta(std::string text) { return {TextDelta{std::move(text)}}; }
    static ProviderEvent reasoning_delta(std::string text) { return {ReasoningDelta{std::move(text)}}; }
    static ProviderEvent tool_call(orvik::ToolCall call) { return {ToolCall{std::move(call)}}; }
    static ProviderEvent finished(std::optional<TokenUsage> usage, StopReason stop_reason,
                                  std::optional<std::string> model) {
        return {Finished{std::move(usage), stop_reason, std::move(model)}};
    }

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(kind);
    }
    template <class V>
    const V* get() const {
        return std::get_if<V>(&kind);
    }

    bool operator==(const ProviderEvent&) const = default;
};

// A stream item: an event, or the one error that ends the stream.
using ProviderItem = Result<ProviderEvent>;
using ProviderStream = async::StreamPtr<ProviderItem>;

// The one interface through which the runtime talks to a language model.
// Providers are shared between threads: every operation is const and must be
// safe to call concurrently. A stream borrows its provider, so the provider
// must outlive the streams it returned (SharedProvider keeps it alive).
class ModelProvider : public tokens::TokenCounter {
public:
    ~ModelProvider() override = default;

    // One request, one full reply. Blocks; returns promptly once `stop` is
    // requested (with an error when it had no reply yet).
    virtual Result<ChatResponse> complete(ChatRequest request, std::stop_token stop = {}) const = 0;

    // A lazy stream of the reply: nothing is sent before the first next(); at
    // most one error, and it is the last item; dropping the stream abandons the
    // request. Defaults to stream_from_complete.
    virtual ProviderStream stream(ChatRequest request) const;

    // stream() of `request` with `history` for its messages (request.messages is
    // ignored), for a caller that keeps the history: a provider that writes the
    // request out at once reads a long history where it is instead of a copy.
    // Defaults to stream() of a copy.
    virtual ProviderStream stream_with_history(std::span<const Message> history, ChatRequest request) const;

    // Defaults to the byte estimate (tokens::estimate_tokens).
    std::uint64_t count_tokens(std::string_view text) const override;
};

// The default adapter: at the first pull awaits provider.complete and replays
// the reply as Started, one event per Text/Thinking/ToolCall block, Finished;
// a failure is the only item. An interrupted stream yields nothing more.
ProviderStream stream_from_complete(const ModelProvider& provider, ChatRequest request);

// One provider owned jointly by several holders, usable as a provider itself.
// Its streams keep the held provider alive.
class SharedProvider final : public ModelProvider {
public:
    explicit SharedProvider(std::shared_ptr<const ModelProvider> inner) : inner_(std::move(inner)) {}

    Result<ChatResponse> complete(ChatRequest request, std::stop_token stop = {}) const override;
    ProviderStream stream(ChatRequest request) const override;
    ProviderStream stream_with_history(std::span<const Message> history, ChatRequest request) const override;
    std::uint64_t count_tokens(std::string_view text) const override;

    const std::shared_ptr<const ModelProvider>& get() const noexcept { return inner_; }

private:
    std::shared_ptr<const ModelProvider> inner_;
};

// A provider lent by reference; the lender keeps it alive while this is used.
class BorrowedProvider final : public ModelProvider {
public:
    explicit BorrowedProvider(const ModelProvider& inner) : inner_(&inner) {}

    Result<ChatResponse> complete(ChatRequest request, std::stop_token stop = {}) const override;
    ProviderStream stream(ChatRequest request) const override;
    ProviderStream stream_with_history(std::span<const Message> history, ChatRequest request) const override;
    std::uint64_t count_tokens(std::string_view text) const override;

private:
    const ModelProvider* inner_;
};

}  // namespace orvik::provider
