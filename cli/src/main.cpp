// Process entry of the orvik executable: the start-up sequence and the dispatch to one mode.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <expected>
#include <string_view>
#include <variant>

#include "command_line.hpp"
#include "completion/completion.hpp"
#include "error_report.hpp"
#include "http/client.hpp"
#include "http/proxy_env.hpp"
#include "modes.hpp"
#include "platform/console.hpp"
#include "places/sensitive_places.hpp"
#include "platform/process.hpp"
#include "project_trust_startup.hpp"
#include "provider/deepseek/client.hpp"
#include "sanitize/sanitize.hpp"
#include "serve/serve_loop.hpp"
#include "setup_wizard.hpp"
#include "terminal_approval.hpp"
#include "update/update_check.hpp"
#include "util/resumes.hpp"
#include "util/standard_streams.hpp"
#include "util/unicode.hpp"

namespace {

using orvik::cli::Cli;
using orvik::cli::CliError;
using orvik::cli::SetupResult;

// The notice, if any, goes to stderr: stdout belongs to the mode (the daemon's protocol).
void check_for_update(bool quiet) {
    const auto disable = orvik::cli::process_env("ORVIK_DISABLE_UPDATE_CHECK");
    // The settings name the cache file under the home folder: not worth finding for a check that is off.
    if (!orvik::cli::update_check_enabled(quiet, disable)) return;
    if (auto notice = orvik::cli::run_update_check(quiet, disable, orvik::cli::default_update_check_settings())) {
        const std::string line = *notice + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

// The wizard's cancellation ends the run quietly with status 0 (nullopt here).
std::expected<std::optional<std::optional<SetupResult>>, CliError> check_provider(
    const Cli& cli, const orvik::config::FileConfig& config) {
    const orvik::cli::SetupConsole console{orvik::platform::ConsoleInput::standard(), stderr};
    auto checked = orvik::cli::ensure_provider_configured(cli.shared, config, console);
    if (!checked) return std::unexpected(checked.error());
    if (std::holds_alternative<orvik::cli::SetupCancelled>(*checked)) return std::optional<std::optional<SetupResult>>();
    std::optional<SetupResult> setup;
    if (auto* answers = std::get_if<SetupResult>(&*checked)) setup = std::move(*answers);
    return std::optional<std::optional<SetupResult>>(std::move(setup));
}

// The --api-key value, once parsed, is overwritten where the kernel shows the
// command line (ps, /proc/PID/cmdline), as database clients do with theirs.
void hide_api_key(int argc, char** argv) {
    constexpr std::string_view kOption = "--api-key";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return;
        char* value = nullptr;
        if (arg == kOption && i + 1 < argc)
            value = argv[++i];
        else if (arg.starts_with(kOption) && arg.size() > kOption.size() && arg[kOption.size()] == '=')
            value = argv[i] + kOption.size() + 1;
        if (value) std::memset(value, 'x', std::strlen(value));
    }
}

std::optional<CliError> missing_working_directory(const Cli& cli) {
    // An empty value (ORVIK_CWD= exported) names no folder: the current one is used, as before.
    if (!cli.shared.cwd || cli.shared.cwd->empty()) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::is_directory(*cli.shared.cwd, ec)) return std::nullopt;
    return CliError{fmt::format("working directory {} does not exist", cli.shared.cwd->string()), {}};
}

std::expected<void, CliError> run_cli(int argc, char** argv) {
    const Cli cli = orvik::cli::parse_command_line_or_exit(argc, argv);
    if (cli.shared.api_key) orvik::sanitize::add_process_secret(*cli.shared.api_key);
    // The key may be in it: every tool keeps it out like orvik's own folder.
    if (cli.shared.config) orvik::places::set_config_file(*cli.shared.config);
    hide_api_key(argc, argv);
    // Before the update check writes its cache or start-up makes `.orvik`: a mistyped
    // folder must not be created or taken as a project.
    if (auto missing = missing_working_directory(cli)) return std::unexpected(std::move(*missing));
    const auto* completion = cli.command ? std::get_if<orvik::cli::CompletionCommand>(&*cli.command) : nullptr;
    const bool serve = cli.command && std::holds_alternative<orvik::cli::ServeCommand>(*cli.command);
    if (serve) orvik::cli::use_one_malloc_arena();
    // Opening libcurl overlaps with the configuration, the trust check, git status and the
    // rest of start-up, which therefore starts no thread of its own before the first request.
    // A model on this machine over plain http needs none of it: it would only slow start-up
    // down, so it is opened only if something else asks for it later.
    if (!completion && orvik::http::needs_libcurl(orvik::deepseek::configured_base_url()))
        orvik::http::prepare_in_background();
    if (!completion) check_for_update(cli.shared.quiet);
    // Only the console modes ask; the daemon's standard input carries its protocol.
    auto& input = orvik::platform::ConsoleInput::standard();
    orvik::cli::ConsoleTrustPrompt trust_prompt{input, stderr};
    const bool can_ask = !completion && !serve && input.is_terminal() && ::isatty(STDERR_FILENO);
    auto startup = orvik::cli::load_startup_config(cli, can_ask ? &trust_prompt : nullptr, completion != nullptr,
                                                   completion == nullptr);
    if (!startup) return std::unexpected(startup.error());
    const auto* config = &startup->config;
    const auto& trust = startup->trust;
    auto approval_handler = orvik::cli::make_console_approval_handler(*config);

    if (completion) {
        orvik::cli::generate_completions(completion->shell);
        return {};
    }
    orvik::cli::ModeInputs inputs{.options = cli.shared,
                                  .config = *config,
                                  .diagnostics_config = startup->diagnostics,
                                  .trust = trust,
                                  .inventory = std::move(startup->inventory)};
    if (serve) return orvik::cli::run_serve(std::move(inputs));
    const std::string prompt = orvik::cli::joined_prompt(cli);
    const bool chat = cli.command || orvik::util::trim_white_space(prompt).empty();
    auto setup = check_provider(cli, *config);
    if (!setup) return std::unexpected(setup.error());
    if (!*setup) return {};
    inputs.setup = std::move(**setup);
    inputs.approval_handler = std::move(approval_handler);
    if (chat) return orvik::cli::run_repl(std::move(inputs));
    return orvik::cli::run_one_shot(prompt, std::move(inputs));
}

int report_failure(const CliError& error) {
    std::string report = orvik::cli::format_error_report(error);
    // A report can quote a server's answer: on a terminal its control characters are shown, not obeyed.
    report = orvik::platform::shown_on(stderr, report);
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
}

// Whatever escapes a mode (out of memory, a library's throw) is reported
// like any other error instead of ending the process with an abort.
int run_and_report(int argc, char** argv) {
    try {
        auto result = run_cli(argc, argv);
        if (!result) return report_failure(result.error());
        if (auto failed = orvik::cli::standard_output_failure()) return report_failure(*failed);
        return 0;
    } catch (const std::exception& e) {
        return report_failure(CliError{"unexpected failure", {e.what()}});
    } catch (...) {
        return report_failure(CliError{"unexpected failure", {}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a closed 0, 1 or 2 would be taken by the next descriptor opened.
    orvik::platform::open_missing_standard_streams();
    // Before anything is written: a parent's non-blocking pipe must not lose our output.
    orvik::util::use_whole_standard_writes();
    // Before any thread: another process of this user may then not read our
    // memory, environment or command line through /proc, and no core file
    // holds the keys. A child's execve makes it dumpable again.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A reader that goes away (orvik ... | head) must not kill us mid-write.
    std::signal(SIGPIPE, SIG_IGN);
    // Time while stopped (Ctrl+Z, SIGSTOP) is no server's silence; a daemon without a terminal is continued too.
    orvik::util::count_resumes();
    orvik::platform::end_children_on_fatal_signals();
    // The proxy variables the browser's proxy threads go by, taken before any thread runs.
    (void)orvik::http::startup_proxy_environment();
    const int status = run_and_report(argc, argv);
    // A session that ends at once (serve told to quit) may end before libcurl's set-up.
    orvik::http::finish_background_preparation();
    return status;
}
