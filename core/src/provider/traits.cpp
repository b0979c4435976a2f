// The default stream adapter and the forwarding provider forms.
#include "provider/traits.hpp"

#include <deque>

#include "tokens/estimate.hpp"

namespace orvik::provider {

// Turns a one-shot reply into a lazy event stream and forwards provider calls through shared and
// borrowed wrappers. A default stream holds its request until the first pull, makes one blocking
// complete call, then serves the resulting events from a queue. Streams made through the shared
// form are wrapped again, so that they own the provider and pass an interrupt down to the stream
// inside. The borrowed form adds no ownership, so its lender must outlive the streams as well.
std::string_view reasoning_hint_name(ReasoningHint hint) {
    switch (hint) {
        case ReasoningHint::Thinking:
            return "Thinking";
        case ReasoningHint::Execution:
            return "Execution";
        case ReasoningHint::Recovery:
            return "Recovery";
        case ReasoningHint::Summarization:
            return "Summarization";
    }
    return "Thinking";
}

namespace {

// Takes the reply by value so that texts and calls can be moved into events. A block of another
// kind, such as a tool result, matches no branch and yields nothing: text, tool result, text gives
// four items, counting the start and finish.
std::deque<ProviderItem> replay(ChatResponse response) {
    std::deque<ProviderItem> items;
    items.emplace_back(ProviderEvent::started());
    for (auto& block : response.message.blocks) {
        if (auto* text = std::get_if<TextBlock>(&block)) {
            items.emplace_back(ProviderEvent::text_delta(std::move(text->text)));
        } else if (auto* thinking = std::get_if<ThinkingBlock>(&block)) {
            items.emplace_back(ProviderEvent::reasoning_delta(std::move(thinking->text)));
        } else if (auto* call = std::get_if<ToolCall>(&block)) {
            items.emplace_back(ProviderEvent::tool_call(std::move(*call)));
        }
    }
    items.emplace_back(
        ProviderEvent::finished(std::move(response.usage), response.stop_reason, std::move(response.model)));
    return items;
}

class CompleteStream final : public async::Stream<ProviderItem> {
public:
    CompleteStream(const ModelProvider& provider, ChatRequest request)
        : provider_(&provider), request_(std::move(request)) {}

    std::optional<ProviderItem> next() override {
        // Checked before the queue, so an interrupt also discards events that were already
        // replayed but not yet pulled.
        if (interrupted()) return std::nullopt;
        if (!called_) {
            // Set before the call because request_ is moved away by it; a later pull must never
            // send the emptied request again.
            called_ = true;
            auto reply = provider_->complete(std::move(request_), stop_token());
            // A stopped stream ends without an item, whatever complete made of it.
            if (interrupted()) return std::nullopt;
            if (reply) {
                items_ = replay(std::move(*reply));
            } else {
                // With this single item taken, called_ stays true and the queue is empty, so later
                // pulls report the end instead of retrying.
                items_.emplace_back(std::unexpected(std::move(reply.error())));
            }
        }
        if (items_.empty()) return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    const ModelProvider* provider_;
    ChatRequest request_;
    bool called_ = false;
    std::deque<ProviderItem> items_;
};

// Wraps a stream so that the provider it borrows lives as long as it does.
class KeepAliveStream final : public async::Stream<ProviderItem> {
public:
    // Needs a non-null inner stream. If this stream is stopped while a pull is blocked inside
    // inner_, the callback interrupts inner_ from the stopping thread, which the check in next()
    // alone could not do.
    KeepAliveStream(std::shared_ptr<const ModelProvider> owner, ProviderStream inner)
        : owner_(std::move(owner)), inner_(std::move(inner)), forward_(stop_token(), Interrupt{inner_.get()}) {}

    std::optional<ProviderItem> next() override {
        if (interrupted()) return std::nullopt;
        return inner_->next();
    }

private:
    struct Interrupt {
        async::Stream<ProviderItem>* stream;
        void operator()() const noexcept { stream->interrupt(); }
    };
    // Declaration order matters: the stream dies before its provider.
    std::shared_ptr<const ModelProvider> owner_;
    ProviderStream inner_;
    // Declared last, so it is built after inner_ and destroyed first. Its destructor waits for a
    // callback running on another thread, which keeps Interrupt from reaching a freed stream.
    std::stop_callback<Interrupt> forward_;
};

}  // namespace

ProviderStream ModelProvider::stream(ChatRequest request) const {
    return stream_from_complete(*this, std::move(request));
}

std::uint64_t ModelProvider::count_tokens(std::string_view text) const { return tokens::estimate_tokens(text); }

ProviderStream ModelProvider::stream_with_history(std::span<const Message> history, ChatRequest request) const {
    // Overwrites whatever messages the request carried; this is the copy that an override can
    // avoid.
    request.messages.assign(history.begin(), history.end());
    return stream(std::move(request));
}

ProviderStream stream_from_complete(const ModelProvider& provider, ChatRequest request) {
    return std::make_unique<CompleteStream>(provider, std::move(request));
}

Result<ChatResponse> SharedProvider::complete(ChatRequest request, std::stop_token stop) const {
    return inner_->complete(std::move(request), std::move(stop));
}

ProviderStream SharedProvider::stream(ChatRequest request) const {
    // Calls the virtual stream of the held provider, so its own streaming is used when it has one.
    // The new stream takes its own share of inner_ and may outlive this wrapper.
    return std::make_unique<KeepAliveStream>(inner_, inner_->stream(std::move(request)));
}

ProviderStream SharedProvider::stream_with_history(std::span<const Message> history, ChatRequest request) const {
    return std::make_unique<KeepAliveStream>(inner_, inner_->stream_with_history(history, std::move(request)));
}

std::uint64_t SharedProvider::count_tokens(std::string_view text) const { return inner_->count_tokens(text); }

Result<ChatResponse> BorrowedProvider::complete(ChatRequest request, std::stop_token stop) const {
    return inner_->complete(std::move(request), std::move(stop));
}

// The stream comes from the lent provider itself, so it does not depend on this wrapper, only on
// the lender.
ProviderStream BorrowedProvider::stream(ChatRequest request) const { return inner_->stream(std::move(request)); }

ProviderStream BorrowedProvider::stream_with_history(std::span<const Message> history, ChatRequest request) const {
    return inner_->stream_with_history(history, std::move(request));
}

std::uint64_t BorrowedProvider::count_tokens(std::string_view text) const { return inner_->count_tokens(text); }

}  // namespace orvik::provider
