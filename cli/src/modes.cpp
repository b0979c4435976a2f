// The one-shot, chat and daemon modes: each one's loop over the runtime set_up_mode built.
#include "modes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "console_turn.hpp"
#include "error_report.hpp"
#include "mode_runtime.hpp"
#include "platform/console.hpp"
#include "runtime/session.hpp"
#include "serve/serve_approval.hpp"
#include "serve/serve_loop.hpp"
#include "serve/serve_output.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::cli {
namespace {

// Runs turns in three ways over the runtime and provider that set_up_mode builds: a single prompt,
// a console loop, and callbacks driven by the daemon's loop. Each one returns early if set-up or
// the creation of its agent session fails. The two console modes show every prompt to a learner
// before its turn starts and finish with the diagnostics pass. The daemon instead keeps a
// configuration template, from which it can replace its session while it runs.
CliError from_agent_error(const AgentError& error) { return CliError{error.display(), {}}; }

// Flushed at once so that a text without a newline, such as "> ", is visible before the next read
// blocks.
void say(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// An error can quote a server's answer: on a terminal its control characters are shown, not obeyed.
std::string shown_on_stderr(const std::string& text) { return platform::shown_on(stderr, redacted_for_display(text)); }

}  // namespace

std::expected<void, CliError> run_one_shot(std::string prompt, ModeInputs inputs) {
    auto mode = set_up_mode(std::move(inputs), {.placeholder_on_mock = true});
    if (!mode) return std::unexpected(mode.error());
    auto& rt = mode->rt;
    // The configuration is moved out because only one session is ever made; rt.config must not be
    // read after this. The diagnostics pass needs only the log, the secrets and the project root
    // from rt.
    auto session = runtime::AgentSession::create(std::move(rt.config));
    if (!session)
        return std::unexpected(from_agent_error(session.error()).with_context("failed to create agent session"));
    frontend::TurnLearner learner(rt.memory_store, rt.secrets);
    // Has to come before the stream is started, which moves the prompt away.
    learner.before_turn(prompt);
    auto turn = run_once(runtime::start_turn_stream(*session, mode->provider, rt.tools, std::move(prompt)),
                         mode->config.billing, {}, &learner, session->config.child_usage);
    // A failed turn returns here, so the diagnostics pass follows only a turn that succeeded.
    if (!turn) return std::unexpected(from_agent_error(turn.error()));
    run_diagnostics_pass(*mode);
    return {};
}

std::expected<void, CliError> run_repl(ModeInputs inputs) {
    auto mode = set_up_mode(std::move(inputs), {.waits_for_prompt = true});
    if (!mode) return std::unexpected(mode.error());
    auto& rt = mode->rt;
    say(fmt::format("{}\n", frontend::session_header_line(mode->options.model, rt.project_root,
                                                          {rt.project_context->instructions(), std::nullopt})));
    say("Type prompts (Ctrl+D or /quit to exit).\n\n");
    // One session serves the whole loop; it is not recreated between prompts.
    auto session = runtime::AgentSession::create(rt.config.clone());
    if (!session) return std::unexpected(from_agent_error(session.error()));

    frontend::TurnLearner learner(rt.memory_store, rt.secrets);
    auto& input = platform::ConsoleInput::standard();
    while (true) {
        platform::InputResult read;
        // The line editor is handed the prompt text and draws it itself; for piped input it is
        // written separately before a plain read.
        if (input.is_terminal()) {
            read = input.read_edited_line(STDERR_FILENO, "> ");
        } else {
            say("> ");
            read = input.read_line();
        }
        if (auto* error = std::get_if<platform::InputError>(&read)) {
            say(fmt::format("Input error: {}\n", error->message));
            break;
        }
        auto* line = std::get_if<platform::InputLine>(&read);
        // Neither an error nor a line, such as the end of input: the loop ends without a message.
        if (!line) break;
        // Invalid bytes end the loop instead of skipping the line, and are caught before the text
        // is trimmed or sent on.
        if (!util::is_valid_utf8(line->text)) {
            say("Input error: stream did not contain valid UTF-8\n");
            break;
        }
        // Commands are compared after trimming: "  /quit " ends the loop, a line of blanks asks
        // again, and "/quit now" is sent as a prompt.
        const std::string prompt(util::trim_white_space(line->text));
        if (prompt.empty()) continue;
        if (prompt == "/quit" || prompt == "/exit") break;
        learner.before_turn(prompt);
        auto outcome = run_repl_turn(runtime::start_turn_stream(*session, mode->provider, rt.tools, prompt),
                                     mode->config.billing, {}, &learner, session->config.child_usage);
        // A failed or interrupted turn is only reported; the loop goes on with the same session.
        if (auto* failed = std::get_if<ReplTurnOutcome::Failed>(&outcome.kind))
            say(fmt::format("Error: {}\n", shown_on_stderr(failed->error.display())));
        else if (std::holds_alternative<ReplTurnOutcome::Interrupted>(outcome.kind))
            say("\nInterrupted\n");
    }
    // Every way out of the loop arrives here, so an input error also runs the pass and returns
    // success.
    run_diagnostics_pass(*mode);
    return {};
}

std::expected<void, CliError> run_serve(ModeInputs inputs) {
    // One flag with two holders: the runtime's configuration reads it, and the last callback below
    // raises it when the client leaves.
    const auto leaving = std::make_shared<std::atomic<bool>>(false);
    auto mode = set_up_mode(std::move(inputs), {.waits_for_prompt = true, .client_leaving = leaving});
    if (!mode) return std::unexpected(mode.error());
    auto& rt = mode->rt;
    auto& output = ServeOutput::standard();
    auto pending = std::make_shared<PendingApproval>();
    // Must be set before the template is cloned, or the sessions made from it would not ask the
    // client for approval. The handler and the serve loop share `pending`.
    rt.config.approval_handler = std::make_shared<ServeApprovalHandler>(pending, output);
    // Creating a session consumes a configuration, so the template stays intact and each session
    // gets its own clone.
    const runtime::AgentConfig template_config = rt.config.clone();
    auto first = runtime::AgentSession::create(template_config.clone());
    if (!first) return std::unexpected(from_agent_error(first.error()));
    auto session = std::make_unique<runtime::AgentSession>(std::move(*first));

    // The callbacks start a turn, replace the session and note that the client is leaving. The
    // first two capture locals by reference, which holds because run_serve_loop is called before
    // this function returns.
    ServeBackend backend{[&](std::string prompt) {
                             // The daemon runs no setup, so it may be on the mock without being asked
                             // to: its first turn says so (an idle daemon stays quiet).
                             if (std::exchange(mode->mock, false)) note_mock_provider();
                             return runtime::start_turn_stream(*session, mode->provider, rt.tools, std::move(prompt));
                         },
                         [&]() -> std::expected<void, CliError> {
                             // The new session is built before the old one is dropped, so on
                             // failure the daemon still has a working session. The turn callback
                             // reads the same pointer and picks up the replacement.
                             auto fresh = runtime::AgentSession::create(template_config.clone());
                             if (!fresh) return std::unexpected(from_agent_error(fresh.error()));
                             session = std::make_unique<runtime::AgentSession>(std::move(*fresh));
                             return {};
                         },
                         [leaving] { leaving->store(true); }};
    return run_serve_loop(platform::ConsoleInput::standard(), output, *pending, backend);
}

}  // namespace orvik::cli
