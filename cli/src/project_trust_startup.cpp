// Collecting the project's trust subjects at start-up and merging the configuration by the answer.
#include "frontend/project_state.hpp"
#include "frontend/tool_registration.hpp"
#include "project_trust_startup.hpp"

#include "diagnostics/pass.hpp"

#include <fmt/format.h>

#include <csignal>
#include <thread>

#include "config/loader.hpp"
#include "mcp/manager.hpp"
#include "places/layout.hpp"
#include "plugins/registry.hpp"
#include "platform/console.hpp"
#include "runtime/agent_config.hpp"
#include "setup_wizard.hpp"
#include "trust/config_review.hpp"
#include "sandbox/sandbox.hpp"
#include "trust/digest_cache.hpp"
#include "trust/git_review.hpp"
#include "trust/project_trust.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace orvik::cli {
namespace {

CliError config_error(const config::ConfigError& error) {
    CliError out{error.context, {}};
    if (!error.cause.empty()) out.causes.push_back(error.cause);
    return out;
}

void say(std::FILE* err, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
}

// git status as the runtime will start it for the answer start-up expects:
// trusted by the environment, or else untrusted (guarded, without the
// project's [env]). A recorded trust makes the runtime start it again.
std::optional<prompt::GitStatusOptions> git_status_before_trust(const std::filesystem::path& root,
                                                                const config::FileConfig& user,
                                                                const std::optional<config::FileConfig>& project,
                                                                const trust::GitConfigReview& git,
                                                                bool trusted_by_environment) {
    // The project's [env] would be merged into a trusted session's environment.
    if (trusted_by_environment && project && project->env) return std::nullopt;
    const trust::ProjectTrust expected(root, trusted_by_environment, git.guard, git.guard_complete,
                                       trust::GitOutsideReach{git.outside}, git.repository);
    auto options = frontend::project_git_status_options(root, expected, runtime::session_env(user));
    if (!options.run) return std::nullopt;
    return options;
}

}  // namespace

bool ConsoleTrustPrompt::ask(const std::filesystem::path& root, std::span<const trust::TrustSubject> subjects,
                             std::string_view note) {
    std::string text(note);
    text += fmt::format("This project asks for trust: {}\n", trust::printable(root.string()));
    for (const auto& subject : subjects) text += fmt::format("  - {}\n", trust::printable(subject.description));
    text += "Trust it? Its settings and programs then take effect. [y/N] ";
    platform::InputResult read;
    bool interrupted = false;
    {
        // Watching before the question shows: a Ctrl+C right after it must find the watcher.
        platform::InterruptWatcher watcher;
        say(err_, text);
        std::stop_source cancel;
        std::jthread waiter([&](std::stop_token stop) {
            if (watcher.wait(stop)) {
                interrupted = true;
                cancel.request_stop();
            }
        });
        read = input_.read_line(cancel.get_token());
        waiter.request_stop();
    }
    if (interrupted) {
        // Ends as an unanswered Ctrl+C always has (status 130), with a word first.
        say(err_, "\nTrust prompt cancelled.\n");
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
    }
    auto* line = std::get_if<platform::InputLine>(&read);
    if (!line) {
        say(err_, "\n");
        return false;
    }
    const std::string answer = util::ascii_lower(util::trim_white_space(line->text));
    return answer == "y" || answer == "yes";
}

namespace {

// How much a confined command may take; the --config file it hides comes from places::set_config_file.
void configure_sandbox_from(const config::FileConfig* config) {
    sandbox::SandboxSettings settings;
    // No data at all would let nothing start: 0 keeps the default.
    if (config && config->agent && config->agent->sandbox_data_limit_mb.value_or(0) > 0)
        settings.data_limit_bytes = std::min<std::uint64_t>(*config->agent->sandbox_data_limit_mb, UINT64_MAX >> 20) * sandbox::kMiB;
    sandbox::configure_sandbox(std::move(settings));
}

}  // namespace

std::expected<StartupConfig, CliError> load_startup_config(const Cli& cli, trust::TrustPrompt* prompt,
                                                           bool quiet_notice, bool start_early) {
    auto user = config::load_user_config(cli.shared.config);
    if (!user) return std::unexpected(config_error(user.error()));
    // Start-up's own git status may run confined before the project's file is merged in.
    configure_sandbox_from(*user ? &**user : nullptr);
    std::error_code ec;
    const std::filesystem::path start = cli.shared.cwd ? *cli.shared.cwd : std::filesystem::current_path(ec);
    if (ec) return std::unexpected(CliError{"failed to read the current directory", {ec.message()}});

    const config::FileConfig none;
    const auto& user_file = *user ? **user : none;
    // The project, once: the memory loads and the plugins' folders are listed while the
    // trust step reads what it reads (git's configuration in the environment start-up's git gets).
    auto taken = frontend::take_inventory(
        start, {.load_memory = start_early, .trust_env = runtime::session_env(user_file)});
    if (!taken) return std::unexpected(config_error(taken.error()));
    auto inventory = std::move(*taken);
    const auto& project = inventory.config;

    trust::TrustRequest request;
    request.record_path = trust::default_record_path();
    request.digest_cache_path = trust::default_digest_cache_path();
    request.trusted_by_environment = process_env("ORVIK_TRUST_PROJECT") == "1";
    request.prompt = prompt;
    const auto tools = frontend::builtin_tool_names();
    if (inventory.root) {
        const auto& root = *inventory.root;
        say(stderr, fmt::format("Project root: {}\n", root.string()));
        request.project_root = root;
        if (inventory.state_link && !quiet_notice) say(stderr, frontend::state_link_notice(*inventory.state_link) + "\n");

        // Everything in the project that takes effect only when trusted.
        if (auto subject = trust::project_config_subject(places::project_config_file(root), *user, project, tools))
            request.subjects.push_back(std::move(*subject));
        const auto& git = *inventory.git_review;
        for (auto& subject : git.subjects()) request.subjects.push_back(std::move(subject));

        // git's time-out runs from its start, so it starts early only when no question can
        // keep the user before it is collected: not before the trust prompt, and only with a
        // provider named (without one the set-up wizard asks, or the run ends in an error).
        const bool provider_named =
            is_provider_chosen(cli.shared, user_file) || (project && is_provider_chosen(cli.shared, *project));
        // A trust recorded for the project most likely still holds, and then the runtime starts git
        // without the guard: a guarded run now would only be thrown away, after costing a sandbox.
        const auto recorded = [&] {
            return !request.trusted_by_environment && request.record_path &&
                   trust::recorded_state(*request.record_path, root, {}) == trust::RecordState::Differs;
        };
        auto early = start_early && provider_named && !recorded()
                         ? git_status_before_trust(root, user_file, project, git, request.trusted_by_environment)
                         : std::nullopt;
        auto start_git = [&] {
            if (early && early->run && !inventory.git_status)
                inventory.git_status = prompt::StartedGitStatus::start(root, *early);
        };
        if (!prompt || request.trusted_by_environment) start_git();
        if (inventory.mcp_servers) {
            for (auto& subject : mcp::mcp_trust_subjects(*inventory.mcp_servers, inventory.mcp_file()))
                request.subjects.push_back(std::move(subject));
        }
        // Plugins behind a link are never loaded, so they ask for nothing.
        if (inventory.plugin_coverage) {
            auto coverage = std::move(*inventory.plugin_coverage);
            inventory.plugin_coverage.reset();
            for (auto& subject : plugin::plugin_trust_subjects(*inventory.plugins, start, std::move(coverage)))
                request.subjects.push_back(std::move(subject));
        }
        if (request.subjects.empty()) start_git();
        request.git_guard = git.guard;
        request.git_guard_complete = git.guard_complete;
        request.git_outside = git.outside;
        request.git_unsettled = trust::unsettled_keys(git);
        request.git_approved = git.approved;
        request.git_repository = git.repository;
        request.git_watch = inventory.git_watch;
    }
    auto outcome = trust::decide(request);
    if (!outcome.notice.empty() && !quiet_notice) say(stderr, outcome.notice);
    if (auto notice = unknown_provider_notice(
            cli.shared, *user, project,
            inventory.root ? std::optional(places::project_config_file(*inventory.root)) : std::nullopt);
        notice && !quiet_notice)
        say(stderr, *notice + "\n");
    auto merged = trust::merge_with_trust(*user, project, outcome.trust->is_trusted(), tools);
    configure_sandbox_from(&merged);
    auto diagnostics = diagnostics::with_user_filing_settings(merged, *user);
    return StartupConfig{std::move(merged), outcome.trust, std::move(diagnostics), std::move(inventory)};
}

}  // namespace orvik::cli
