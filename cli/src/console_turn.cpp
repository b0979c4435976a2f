// Rendering a turn's events on the console and pricing its model replies.
#include "console_turn.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/console.hpp"
#include "runtime/child_usage.hpp"
#include "turn_cost.hpp"
#include "util/terminal_text.hpp"

namespace orvik::cli {
namespace {

void put(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// The model's text and tool names are outside input: on a terminal their control
// characters are shown, not obeyed. A file or a pipe gets them as they came.
class Shown {
public:
    explicit Shown(std::FILE* stream) : stream_(stream), terminal_(::isatty(::fileno(stream)) == 1) {}
    void text(std::string_view piece) { put(stream_, terminal_ ? filter_.filter(piece) : std::string(piece)); }
    std::string line(std::string_view outside) const {
        return terminal_ ? util::terminal_text(outside) : std::string(outside);
    }
    void finish() { put(stream_, filter_.finish()); }

private:
    std::FILE* stream_;
    bool terminal_;
    util::TerminalText filter_;
};

// The body both runners share; `chat` selects reasoning lines and flushing.
Result<void> render_turn(runtime::TurnStream& stream, const std::optional<config::BillingSection>& billing, bool chat,
                         ConsoleStreams streams, frontend::TurnLearner* learner, runtime::ChildUsage* children) {
    namespace ev = runtime::event;
    std::string streamed;
    Shown answer(streams.out);
    const Shown notes(streams.err);
    TurnCost cost(default_model_pricing(billing ? billing->models : std::nullopt));
    while (auto item = stream->next()) {
        if (!*item) return std::unexpected(std::move(item->error()));
        const runtime::TurnEvent& event = **item;
        if (auto* usage = std::get_if<ev::ProviderUsage>(&event)) {
            cost.add(usage->model, TokenUsage{usage->input_tokens, usage->output_tokens, usage->total_tokens,
                                              usage->prompt_cache_hit_tokens, usage->prompt_cache_miss_tokens,
                                              usage->reasoning_tokens});
        } else if (auto* delta = std::get_if<ev::AssistantDelta>(&event)) {
            answer.text(delta->text);
            if (chat) std::fflush(streams.out);
            streamed += delta->text;
        } else if (auto* thinking = std::get_if<ev::ThinkingDelta>(&event)) {
            if (chat) put(streams.err, fmt::format("\n[thinking] {}\n", notes.line(thinking->text)));
        } else if (auto* call = std::get_if<ev::ToolCall>(&event)) {
            put(streams.err, fmt::format("\n[tool: {}]\n", notes.line(call->name)));
        } else if (auto* done = std::get_if<ev::ToolCompleted>(&event)) {
            const std::string name = notes.line(done->name);
            put(streams.err, done->is_error ? fmt::format("[tool {} failed]\n", name)
                                            : fmt::format("[tool {} completed]\n", name));
        } else if (auto* finished = std::get_if<ev::TurnFinished>(&event)) {
            if (!finished->final_text.empty() && !streamed.ends_with(finished->final_text))
                answer.text(finished->final_text);
            answer.finish();
            put(streams.out, "\n");
            if (chat) std::fflush(streams.out);
        }
        // Each hook finishes before the next event is taken.
        if (learner) learner->on_event(event);
    }
    if (stream->interrupted()) return {};
    // Each child at its own model's prices; a background child counts in the turn it ended in.
    if (children)
        for (const auto& spent : children->take()) cost.add(spent.model, spent.usage);
    if (auto line = cost.line()) put(streams.err, *line + "\n");
    return {};
}

}  // namespace

Result<void> run_once(runtime::TurnStream stream, const std::optional<config::BillingSection>& billing,
                      ConsoleStreams streams, frontend::TurnLearner* learner,
                      std::shared_ptr<runtime::ChildUsage> children) {
    return render_turn(stream, billing, false, streams, learner, children.get());
}

ReplTurnOutcome run_repl_turn(runtime::TurnStream stream, const std::optional<config::BillingSection>& billing,
                              ConsoleStreams streams, frontend::TurnLearner* learner,
                              std::shared_ptr<runtime::ChildUsage> children) {
    platform::InterruptWatcher watcher;
    // A watch that cannot be set up counts as an interrupt at once.
    if (!watcher.is_armed()) return {ReplTurnOutcome::Interrupted{}};
    std::atomic<bool> interrupted = false;
    std::jthread waiter([&](std::stop_token stop) {
        if (!watcher.wait(stop)) return;
        interrupted = true;
        try {
            stream->interrupt();
        } catch (...) {
            // The turn then runs to its end; the press is still reported.
        }
    });
    auto result = render_turn(stream, billing, true, streams, learner, children.get());
    waiter.request_stop();
    waiter.join();
    if (interrupted) return {ReplTurnOutcome::Interrupted{}};
    if (!result) return {ReplTurnOutcome::Failed{std::move(result.error())}};
    return {ReplTurnOutcome::Completed{}};
}

}  // namespace orvik::cli
