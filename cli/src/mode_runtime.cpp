// Turning the parsed options, the merged configuration and a setup result into the provider and the runtime.
#include "mode_runtime.hpp"

#include "builtin_tools/registration.hpp"
#include "config/loader.hpp"

namespace orvik::cli {

provider::ConfigOverrides shared_options_to_overrides(const SharedOptions& options) {
    provider::ConfigOverrides overrides;
    if (options.provider)
        overrides.provider = *options.provider == Provider::Mock ? provider::ProviderKind::Mock
                                                                 : provider::ProviderKind::DeepSeek;
    overrides.model = options.model;
    overrides.api_key = options.api_key;
    overrides.max_iterations = options.max_iterations;
    overrides.no_validate_schema = options.no_validate_schema;
    return overrides;
}

std::expected<ModeRuntime, CliError> build_runtime_from_options(
    const SharedOptions& options, const config::FileConfig& config,
    std::shared_ptr<executor::ApprovalHandler> approval_handler) {
    runtime::ConfigOverrides overrides{options.cwd, options.max_iterations, options.no_validate_schema};
    ModeRuntime built{runtime::AgentConfig::from_settings(overrides, config, std::move(approval_handler)), {}, {}};
    if (auto registered = builtin_tools::register_builtin_tools(built.tools, false); !registered)
        return std::unexpected(CliError{registered.error(), {}});
    auto root = config::find_project_root(built.config.cwd);
    built.root = root ? *root : built.config.cwd;
    return built;
}

std::expected<provider::ResolvedProvider, CliError> resolve_provider_from_options(const SharedOptions& options,
                                                                                  const config::FileConfig& config) {
    auto resolved = provider::resolve_provider(shared_options_to_overrides(options), config);
    if (!resolved) {
        CliError error{resolved.error().message, {}};
        if (resolved.error().cause) error.causes.push_back(*resolved.error().cause);
        return std::unexpected(std::move(error));
    }
    return std::move(*resolved);
}

provider::ResolvedProvider build_provider_from_setup(const SetupResult& setup) {
    return provider::build_provider(provider::SetupResult{
        setup.provider == Provider::Mock ? provider::ProviderKind::Mock : provider::ProviderKind::DeepSeek,
        setup.api_key, setup.thinking_model, setup.fast_model});
}

std::string session_header_line(const std::optional<std::string>& label, const std::filesystem::path& root) {
    std::string header = "orvik";
    const std::string folder = root.filename().string();
    if (!folder.empty() && folder != "?") header += " \u00b7 " + folder;
    if (label && *label != "?") header += " \u00b7 " + *label;
    return header;
}

}  // namespace orvik::cli
