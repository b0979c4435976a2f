// Start-up's trust step as the command line runs it: the configuration files, the console's question, the notices.
#include "project_trust_startup.hpp"

#include <fmt/format.h>

#include <csignal>
#include <thread>

#include "config/loader.hpp"
#include "diagnostics/pass.hpp"
#include "frontend/project_state.hpp"
#include "frontend/startup_decision.hpp"
#include "places/layout.hpp"
#include "platform/console.hpp"
#include "runtime/agent_config.hpp"
#include "setup_wizard.hpp"
#include "trust/digest_cache.hpp"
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

std::expected<StartupConfig, CliError> load_startup_config(const Cli& cli, trust::TrustPrompt* prompt,
                                                           bool quiet_notice, bool start_early) {
    auto user = config::load_user_config(cli.shared.config);
    if (!user) return std::unexpected(config_error(user.error()));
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
    if (inventory.root) {
        say(stderr, fmt::format("Project root: {}\n", inventory.root->string()));
        if (inventory.state_link && !quiet_notice) say(stderr, frontend::state_link_notice(*inventory.state_link) + "\n");
    }

    // Without a provider named the set-up wizard asks first, or the run ends in an error:
    // git status, whose time-out runs from its start, then waits for the runtime.
    const bool provider_named =
        is_provider_chosen(cli.shared, user_file) || (project && is_provider_chosen(cli.shared, *project));
    auto decision = frontend::decide_startup(*user, inventory,
                                             {.trusted_by_environment = process_env("ORVIK_TRUST_PROJECT") == "1",
                                              .record_path = trust::default_record_path(),
                                              .digest_cache_path = trust::default_digest_cache_path(),
                                              .prompt = prompt,
                                              .start_git_status = start_early && provider_named});
    if (!decision.notice.empty() && !quiet_notice) say(stderr, decision.notice);
    if (auto notice = unknown_provider_notice(
            cli.shared, *user, project,
            inventory.root ? std::optional(places::project_config_file(*inventory.root)) : std::nullopt);
        notice && !quiet_notice)
        say(stderr, *notice + "\n");
    auto diagnostics = diagnostics::with_user_filing_settings(decision.config, *user);
    return StartupConfig{std::move(decision.config), std::move(decision.trust), std::move(diagnostics),
                         std::move(inventory)};
}

}  // namespace orvik::cli
