// Turning the parsed options, the merged configuration and a setup result into the provider and the runtime.
#include "mode_runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "diagnostics/failure_log.hpp"
#include "diagnostics/pass.hpp"
#include "mock/mock_provider.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "provider/deepseek/client.hpp"
#include "frontend/provider_selection.hpp"
#include "sanitize/sanitize.hpp"

namespace orvik::cli {
namespace {

// Keys the configuration or the command line hold, registered as they are
// read: the child environment never carries them, and every later mask (the
// console line, failure records, memories) knows them.
std::vector<std::string> register_configured_secrets(const SharedOptions& options, const config::FileConfig& config) {
    std::vector<std::string> secrets;
    if (options.api_key && sanitize::register_secret(*options.api_key)) secrets.push_back(*options.api_key);
    if (config.env) std::ranges::move(sanitize::register_secrets(*config.env), std::back_inserter(secrets));
    return secrets;
}

std::expected<frontend::ResolvedProvider, CliError> as_cli_result(
    std::expected<frontend::ResolvedProvider, frontend::SelectionError> resolved) {
    if (resolved) return std::move(*resolved);
    CliError error{std::move(resolved.error().message), {}};
    if (resolved.error().cause) error.causes.push_back(*resolved.error().cause);
    return std::unexpected(std::move(error));
}

frontend::ConfigOverrides shared_options_to_overrides(const SharedOptions& options) {
    frontend::ConfigOverrides overrides;
    overrides.provider = options.provider;
    overrides.model = options.model;
    overrides.api_key = options.api_key;
    overrides.max_iterations = options.max_iterations;
    overrides.no_validate_schema = options.no_validate_schema;
    return overrides;
}

// Takes the approval handler and the project inventory out of `inputs`.
std::expected<frontend::FrontendRuntime, CliError> build_runtime(ModeInputs& inputs) {
    const auto& options = inputs.options;
    const auto& config = inputs.config;
    const runtime::ConfigOverrides overrides{options.cwd, options.max_iterations, options.no_validate_schema};
    auto secrets = register_configured_secrets(options, config);
    auto built = frontend::build_frontend_runtime(overrides, config, std::move(inputs.approval_handler), inputs.trust,
                                                  std::move(inputs.inventory));
    if (!built) return std::unexpected(CliError{built.error().display(), {}});
    built->secrets = std::move(secrets);
    auto paths =
        diagnostics::open_tool_failure_log(built->config.failure_recorder, config, built->state_root, built->secrets);
    if (!paths) {
        CliError error{paths.error().message, {}};
        if (!paths.error().cause.empty()) error.causes.push_back(paths.error().cause);
        return std::unexpected(std::move(error));
    }
    built->diagnostics = std::move(*paths);
    return std::move(*built);
}

std::expected<frontend::ResolvedProvider, CliError> resolve_provider_from_options(const SharedOptions& options,
                                                                                  const config::FileConfig& config) {
    return as_cli_result(frontend::resolve_provider(shared_options_to_overrides(options), config));
}

std::expected<frontend::ResolvedProvider, CliError> build_provider_from_setup(const SetupResult& setup) {
    return as_cli_result(frontend::build_provider(setup));
}

// The provider's key, wherever it came from (a setup answer, the environment),
// registered like the configured ones: memories, failure records and the
// console line all mask it through known_secrets.
void redact_provider_key(frontend::FrontendRuntime& rt, const frontend::ResolvedProvider& resolved) {
    auto* client = std::get_if<std::shared_ptr<deepseek::DeepSeekClient>>(&resolved);
    if (!client || !*client) return;
    if (sanitize::register_secret((*client)->api_key())) rt.secrets.push_back((*client)->api_key());
}

bool is_mock(const frontend::ResolvedProvider& resolved) {
    return std::holds_alternative<std::shared_ptr<mock::MockProvider>>(resolved);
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

std::expected<ModeRuntime, CliError> set_up_mode(ModeInputs inputs, ModeTraits traits) {
    auto built = build_runtime(inputs);
    if (!built) return std::unexpected(built.error());
    if (built->project_context)
        for (const auto& line : built->project_context->left_out()) {
            // The names come from the repository: shown, not obeyed, on a terminal.
            const std::string text = platform::shown_on(stderr, line) + "\n";
            std::fwrite(text.data(), 1, text.size(), stderr);
        }
    auto resolved = inputs.setup ? build_provider_from_setup(*inputs.setup)
                                 : resolve_provider_from_options(inputs.options, inputs.config);
    if (!resolved) return std::unexpected(resolved.error());
    redact_provider_key(*built, *resolved);
    const bool mock = is_mock(*resolved);
    if (mock && traits.placeholder_on_mock) {
        note_mock_provider();
        *resolved =
            std::make_shared<mock::MockProvider>(std::vector<provider::ChatResponse>{mock::placeholder_reply()});
    }
    auto provider = frontend::as_model_provider(*resolved);
    built->config.client_leaving = traits.client_leaving;
    // Sub-agents get the provider, then the prompt is assembled over the final tool set.
    if (auto registered = built->register_subagents(provider); !registered)
        return std::unexpected(CliError{registered.error().display(), {}});
    built->assemble_prompt();
    // A one-shot run's first prompt collects git status as it renders. A session that waits
    // for its first prompt takes it now: git could not go on against a full pipe, and its
    // time-out counts from its start.
    if (traits.waits_for_prompt) (void)built->project_context->get();
    return ModeRuntime{.rt = std::move(*built),
                       .provider = std::move(provider),
                       .mock = mock,
                       .options = inputs.options,
                       .config = inputs.config,
                       .diagnostics_config = inputs.diagnostics_config,
                       .trust = std::move(inputs.trust)};
}

void run_diagnostics_pass(const ModeRuntime& mode) {
    diagnostics::process_diagnostics(mode.rt.diagnostics, mode.diagnostics_config, pass_settings(mode.rt, mode.trust));
}

void note_mock_provider() {
    constexpr std::string_view kNote = "Note: using mock provider; no real model call is made.\n";
    std::fwrite(kNote.data(), 1, kNote.size(), stderr);
    std::fflush(stderr);
}

}  // namespace orvik::cli
