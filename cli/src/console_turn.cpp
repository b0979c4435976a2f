// Rendering a turn's events on the console and pricing its model replies.
#include "console_turn.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/console.hpp"
#include "runtime/child_usage.hpp"
#include "runtime/compaction_phase.hpp"
#include "sanitize/sanitize.hpp"
#include "turn_cost.hpp"
#include "util/terminal_text.hpp"
#include "util/truncate.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::cli {
namespace {

void put(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// "7 s", "0.5 s": whole seconds, or tenths when the wait has them.
std::string retry_wait_text(std::uint64_t delay_ms) {
    if (delay_ms % 1000 == 0) return fmt::format("{} s", delay_ms / 1000);
    return fmt::format("{:.1f} s", double(delay_ms) / 1000);
}

// The model's text and tool names are outside input: on a terminal their control
// characters are shown, not obeyed. A file or a pipe gets them as they came.
class Shown {
public:
    explicit Shown(std::FILE* stream) : stream_(stream), terminal_(platform::is_terminal(stream)) {}
    bool terminal() const { return terminal_; }
    void text(std::string_view piece) { put(stream_, terminal_ ? filter_.filter(piece) : std::string(piece)); }
    std::string line(std::string_view outside) const {
        return platform::shown_on(stream_, outside);
    }
    void finish() { put(stream_, filter_.finish()); }
    // The start of a character a cut-off piece left open is dropped, not shown.
    void abandon() { (void)filter_.finish(); }

private:
    std::FILE* stream_;
    bool terminal_;
    util::TerminalText filter_;
};

constexpr std::size_t kReasonChars = 200;

// Why a call failed, on the line that says it did: one line, cut short.
std::string failure_reason(std::string_view detail) {
    std::string line;
    bool space = false;
    for (const char c : util::trim_white_space(detail)) {
        const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (blank) {
            space = true;
            continue;
        }
        if (space && !line.empty()) line += ' ';
        space = false;
        line += c;
    }
    if (util::count_chars(line) <= kReasonChars) return line;
    return std::string(util::truncate_chars(line, kReasonChars - 1)) + "\u2026";
}

// The body both runners share; `chat` selects reasoning lines and flushing.
// A model call's text streams as it arrives. When the call is retried, a
// terminal's partial line is closed and a note says so; the one-shot run into
// a pipe or a file holds each call's text until the call has succeeded, so a
// failed attempt leaves nothing in what a script reads.
Result<void> render_turn(runtime::TurnStream& stream, const std::optional<config::BillingSection>& billing, bool chat,
                         ConsoleStreams streams, frontend::TurnLearner* learner, runtime::ChildUsage* children) {
    namespace ev = runtime::event;
    std::string streamed;
    Shown answer(streams.out);
    Shown notes(streams.err);
    const bool hold = !chat && !answer.terminal();
    std::string held;             // the current call's text, while held back
    bool call_shown = false;      // the current call has put text on the screen
    bool in_reasoning = false;    // a reasoning block is open on standard error
    bool mid_line = false;        // the answer's last piece on the terminal left its line open
    const auto end_reasoning = [&] {
        if (!in_reasoning) return;
        notes.finish();
        put(streams.err, "\n");
        in_reasoning = false;
        mid_line = false;
    };
    const auto commit = [&] {
        if (held.empty()) return;
        answer.text(held);
        streamed += held;
        held.clear();
    };
    TurnCost cost(default_model_pricing(billing ? billing->models : std::nullopt));
    while (auto item = stream->next()) {
        if (!*item) {
            end_reasoning();
            // The error line goes to stderr, on a line of its own; stdout gets nothing for a failed turn.
            if (mid_line && notes.terminal()) {
                answer.abandon();
                put(streams.err, "\n");
            }
            return std::unexpected(std::move(item->error()));
        }
        const runtime::TurnEvent& event = **item;
        if (auto* usage = std::get_if<ev::ProviderUsage>(&event)) {
            cost.add(usage->model, *usage);
        } else if (std::holds_alternative<ev::ProviderRequest>(event)) {
            call_shown = false;
        } else if (auto* delta = std::get_if<ev::AssistantDelta>(&event)) {
            end_reasoning();
            if (hold) {
                held += delta->text;
            } else {
                answer.text(delta->text);
                // A terminal shows each piece as it comes, and before whatever goes to stderr next.
                if (chat || answer.terminal()) std::fflush(streams.out);
                streamed += delta->text;
                call_shown = true;
                if (!delta->text.empty()) mid_line = answer.terminal() && !delta->text.get().ends_with('\n');
            }
        } else if (auto* thinking = std::get_if<ev::ThinkingDelta>(&event)) {
            if (chat) {
                if (!in_reasoning) put(streams.err, "\n[thinking] ");
                in_reasoning = true;
                notes.text(thinking->text);
            }
        } else if (auto* retry = std::get_if<ev::ProviderRetry>(&event)) {
            end_reasoning();
            held.clear();
            if (call_shown && answer.terminal()) {
                answer.abandon();
                put(streams.out, "\n");
                std::fflush(streams.out);
            }
            mid_line = false;
            // Every retry is said, with its wait: a service's Retry-After can make it long.
            const std::string note = fmt::format("[model call failed; retrying in {} ({}), attempt {} of {}]",
                                                 retry_wait_text(retry->delay_ms), retry->cause, retry->attempt + 1,
                                                 retry->max_retries + 1);
            put(streams.err, platform::is_styled_terminal(streams.err) ? "\x1b[2m" + note + "\x1b[0m\n" : note + "\n");
            call_shown = false;
        } else if (std::holds_alternative<ev::Assistant>(event)) {
            commit();
        } else if (auto* call = std::get_if<ev::ToolCall>(&event)) {
            end_reasoning();
            put(streams.err, fmt::format("\n[tool: {}]\n", notes.line(call->name)));
            mid_line = false;
        } else if (auto* done = std::get_if<ev::ToolCompleted>(&event)) {
            const std::string name = notes.line(done->name);
            if (!done->is_error) {
                put(streams.err, fmt::format("[tool {} completed]\n", name));
            } else {
                // Scripts match the start of the line; the reason follows on it.
                const std::string reason = done->detail ? failure_reason(*done->detail) : std::string();
                // The reason may quote a command that held orvik's own key.
                put(streams.err, sanitize::mask_configured_keys(
                                     reason.empty() ? fmt::format("[tool {} failed]\n", name)
                                                    : fmt::format("[tool {} failed] {}\n", name, notes.line(reason))));
            }
        } else if (auto* progress = std::get_if<ev::ToolProgress>(&event);
                   progress && !progress->tool_call_id && progress->name == runtime::kRuntimeNoteName) {
            // The runtime's own note (compaction cut the prompt), not a tool's.
            end_reasoning();
            put(streams.err, fmt::format("[{}]\n", progress->message));
            mid_line = false;
        } else if (auto* finished = std::get_if<ev::TurnFinished>(&event)) {
            end_reasoning();
            commit();
            if (!finished->final_text.empty() && !streamed.ends_with(finished->final_text))
                answer.text(finished->final_text);
            answer.finish();
            put(streams.out, "\n");
            mid_line = false;
            // The answer is whole: a pipe gets it now, not after what runs at the end of
            // the turn and the run (learning hooks, the diagnostics pass).
            std::fflush(streams.out);
        }
        // Each hook finishes before the next event is taken.
        if (learner) learner->on_event(event);
    }
    end_reasoning();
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
