// The one-shot, chat and daemon modes: their set-up in the order the system starts, then their loop.
#include "modes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "console_turn.hpp"
#include "diagnostics/pass.hpp"
#include "error_report.hpp"
#include "mock/mock_provider.hpp"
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

CliError from_agent_error(const AgentError& error) { return CliError{error.display(), {}}; }

std::shared_ptr<const provider::ModelProvider> handle_of(const frontend::ResolvedProvider& resolved) {
    return frontend::as_model_provider(resolved);
}

void say(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool is_mock(const frontend::ResolvedProvider& resolved) {
    return std::holds_alternative<std::shared_ptr<mock::MockProvider>>(resolved);
}

void note_mock_provider() { say("Note: using mock provider; no real model call is made.\n"); }

// `mock` (when given) learns whether the provider is the mock.
std::expected<std::shared_ptr<const provider::ModelProvider>, CliError> provider_handle(
    const std::optional<SetupResult>& setup, const SharedOptions& options, const config::FileConfig& config,
    frontend::FrontendRuntime& rt, bool* mock = nullptr) {
    auto resolved = setup ? build_provider_from_setup(*setup) : resolve_provider_from_options(options, config);
    if (!resolved) return std::unexpected(resolved.error());
    redact_provider_key(rt, *resolved);
    if (mock) *mock = is_mock(*resolved);
    return handle_of(*resolved);
}

// Sub-agents get the provider, then the prompt is assembled over the final tool set.
std::expected<void, CliError> finish_runtime(frontend::FrontendRuntime& rt,
                                             const std::shared_ptr<const provider::ModelProvider>& provider) {
    if (auto registered = rt.register_subagents(provider); !registered)
        return std::unexpected(from_agent_error(registered.error()));
    rt.refresh_prompt_assembly();
    return {};
}

// A one-shot run's first prompt collects git status as it renders. A session that waits
// for its first prompt takes it now: git could not go on against a full pipe, and its
// time-out counts from its start.
void collect_git_status(const frontend::FrontendRuntime& rt) { (void)rt.project_context->get(); }

// An error can quote a server's answer: on a terminal its control characters are shown, not obeyed.
std::string shown_on_stderr(const std::string& text) {
    return platform::shown_on(stderr, redacted_for_display(text));
}

// What the end-of-session pass is told: a project must be trusted before its
// failures may be filed, and the runtime's keys are redacted again.
diagnostics::PassSettings pass_settings(const frontend::FrontendRuntime& rt, const trust::ProjectTrustPtr& trust) {
    auto settings = diagnostics::PassSettings::from_env();
    settings.may_file = !rt.project_root || (trust && trust->is_trusted());
    settings.secrets = rt.secrets;
    settings.project_root = rt.project_root;
    return settings;
}

}  // namespace

std::expected<void, CliError> run_one_shot(std::string prompt, const SharedOptions& options,
                                           const config::FileConfig& config, const trust::ProjectTrustPtr& trust,
                                           std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                           std::optional<SetupResult> setup,
                                           const config::FileConfig& diagnostics_config,
                                           frontend::StartedWork started) {
    auto built = build_runtime_from_options(options, config, trust, std::move(approval_handler), std::move(started));
    if (!built) return std::unexpected(built.error());
    auto from_setup_or_options = setup ? build_provider_from_setup(*setup) : resolve_provider_from_options(options, config);
    if (!from_setup_or_options) return std::unexpected(from_setup_or_options.error());
    frontend::ResolvedProvider resolved = std::move(*from_setup_or_options);
    redact_provider_key(*built, resolved);
    if (is_mock(resolved)) {
        note_mock_provider();
        resolved = std::make_shared<mock::MockProvider>(std::vector<provider::ChatResponse>{mock::placeholder_reply()});
    }
    const auto provider = handle_of(resolved);
    if (auto finished = finish_runtime(*built, provider); !finished) return finished;
    auto session = runtime::AgentSession::create(std::move(built->config));
    if (!session)
        return std::unexpected(from_agent_error(session.error()).with_context("failed to create agent session"));
    frontend::TurnLearner learner(built->memory_store, built->secrets);
    learner.before_turn(prompt);
    auto turn = run_once(runtime::start_turn_stream(*session, provider, built->tools, std::move(prompt)),
                         config.billing, {}, &learner, session->config.child_usage);
    if (!turn) return std::unexpected(from_agent_error(turn.error()));
    diagnostics::process_diagnostics(built->diagnostics, diagnostics_config, pass_settings(*built, trust));
    return {};
}

std::expected<void, CliError> run_repl(std::optional<SetupResult> setup, const SharedOptions& options,
                                       const config::FileConfig& config, const trust::ProjectTrustPtr& trust,
                                       std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                       const config::FileConfig& diagnostics_config,
                                       frontend::StartedWork started) {
    auto built = build_runtime_from_options(options, config, trust, std::move(approval_handler), std::move(started));
    if (!built) return std::unexpected(built.error());
    auto provider = provider_handle(setup, options, config, *built);
    if (!provider) return std::unexpected(provider.error());
    if (auto finished = finish_runtime(*built, *provider); !finished) return finished;
    collect_git_status(*built);
    say(fmt::format("{}\n", frontend::session_header_line(options.model, built->project_root,
                                                               {built->project_context->instructions(), std::nullopt})));
    say("Type prompts (Ctrl+D or /quit to exit).\n\n");
    auto session = runtime::AgentSession::create(built->config.clone());
    if (!session) return std::unexpected(from_agent_error(session.error()));

    frontend::TurnLearner learner(built->memory_store, built->secrets);
    auto& input = platform::ConsoleInput::standard();
    while (true) {
        platform::InputResult read;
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
        if (!line) break;
        if (!util::is_valid_utf8(line->text)) {
            say("Input error: stream did not contain valid UTF-8\n");
            break;
        }
        const std::string prompt(util::trim_white_space(line->text));
        if (prompt.empty()) continue;
        if (prompt == "/quit" || prompt == "/exit") break;
        learner.before_turn(prompt);
        auto outcome = run_repl_turn(runtime::start_turn_stream(*session, *provider, built->tools, prompt),
                                     config.billing, {}, &learner, session->config.child_usage);
        if (auto* failed = std::get_if<ReplTurnOutcome::Failed>(&outcome.kind))
            say(fmt::format("Error: {}\n", shown_on_stderr(failed->error.display())));
        else if (std::holds_alternative<ReplTurnOutcome::Interrupted>(outcome.kind))
            say("\nInterrupted\n");
    }
    diagnostics::process_diagnostics(built->diagnostics, diagnostics_config, pass_settings(*built, trust));
    return {};
}

std::expected<void, CliError> run_serve(const SharedOptions& options, const config::FileConfig& config,
                                        const trust::ProjectTrustPtr& trust,
                                        frontend::StartedWork started) {
    auto built = build_runtime_from_options(options, config, trust, nullptr, std::move(started));
    if (!built) return std::unexpected(built.error());
    bool mock = false;
    auto provider = provider_handle(std::nullopt, options, config, *built, &mock);
    if (!provider) return std::unexpected(provider.error());
    if (auto finished = finish_runtime(*built, *provider); !finished) return finished;
    collect_git_status(*built);
    auto& output = ServeOutput::standard();
    auto pending = std::make_shared<PendingApproval>();
    built->config.approval_handler = std::make_shared<ServeApprovalHandler>(pending, output);
    const runtime::AgentConfig template_config = built->config.clone();
    auto first = runtime::AgentSession::create(template_config.clone());
    if (!first) return std::unexpected(from_agent_error(first.error()));
    auto session = std::make_unique<runtime::AgentSession>(std::move(*first));

    ServeBackend backend{[&](std::string prompt) {
                             // The daemon runs no setup, so it may be on the mock without being asked
                             // to: its first turn says so (an idle daemon stays quiet).
                             if (std::exchange(mock, false)) note_mock_provider();
                             return runtime::start_turn_stream(*session, *provider, built->tools, std::move(prompt));
                         },
                         [&]() -> std::expected<void, CliError> {
                             auto fresh = runtime::AgentSession::create(template_config.clone());
                             if (!fresh) return std::unexpected(from_agent_error(fresh.error()));
                             session = std::make_unique<runtime::AgentSession>(std::move(*fresh));
                             return {};
                         }};
    return run_serve_loop(platform::ConsoleInput::standard(), output, *pending, backend);
}

}  // namespace orvik::cli
