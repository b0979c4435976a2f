// Turning the parsed options, the merged configuration and a setup result into the provider and the runtime.
#include "mode_runtime.hpp"

#include "diagnostics/failure_log.hpp"
#include "platform/env.hpp"
#include "provider/deepseek/client.hpp"
#include "sanitize/sanitize.hpp"

namespace orvik::cli {
namespace {

// Keys the configuration or the command line hold; the child environment never
// carries them, so the failure records are told about them apart.
std::vector<std::string> configured_secrets(const SharedOptions& options, const config::FileConfig& config) {
    std::vector<std::string> secrets;
    if (options.api_key) secrets.push_back(*options.api_key);
    if (config.env)
        for (const auto& [name, value] : *config.env)
            if (platform::is_secret_env_var(name)) secrets.push_back(value);
    return secrets;
}

std::expected<provider::ResolvedProvider, CliError> as_cli_result(
    std::expected<provider::ResolvedProvider, provider::SelectionError> resolved) {
    if (resolved) return std::move(*resolved);
    CliError error{std::move(resolved.error().message), {}};
    if (resolved.error().cause) error.causes.push_back(*resolved.error().cause);
    return std::unexpected(std::move(error));
}

}  // namespace

provider::ConfigOverrides shared_options_to_overrides(const SharedOptions& options) {
    provider::ConfigOverrides overrides;
    overrides.provider = options.provider;
    overrides.model = options.model;
    overrides.api_key = options.api_key;
    overrides.max_iterations = options.max_iterations;
    overrides.no_validate_schema = options.no_validate_schema;
    return overrides;
}

std::expected<frontend::FrontendRuntime, CliError> build_runtime_from_options(
    const SharedOptions& options, const config::FileConfig& config, const trust::ProjectTrustPtr& trust,
    std::shared_ptr<executor::ApprovalHandler> approval_handler, frontend::StartedWork started) {
    const runtime::ConfigOverrides overrides{options.cwd, options.max_iterations, options.no_validate_schema};
    auto built =
        frontend::build_frontend_runtime(overrides, config, std::move(approval_handler), trust, std::move(started));
    if (!built) return std::unexpected(CliError{built.error().display(), {}});
    built->secrets = configured_secrets(options, config);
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

std::expected<provider::ResolvedProvider, CliError> resolve_provider_from_options(const SharedOptions& options,
                                                                                  const config::FileConfig& config) {
    return as_cli_result(provider::resolve_provider(shared_options_to_overrides(options), config));
}

std::expected<provider::ResolvedProvider, CliError> build_provider_from_setup(const SetupResult& setup) {
    return as_cli_result(provider::build_provider(setup));
}

void redact_provider_key(frontend::FrontendRuntime& rt, const provider::ResolvedProvider& resolved) {
    auto* client = std::get_if<std::shared_ptr<deepseek::DeepSeekClient>>(&resolved);
    if (!client || !*client) return;
    sanitize::add_process_secret((*client)->api_key());
    rt.secrets.push_back((*client)->api_key());
    auto log = std::dynamic_pointer_cast<diagnostics::ToolFailureLog>(rt.config.failure_recorder);
    if (log) log->add_secret((*client)->api_key());
}

}  // namespace orvik::cli
