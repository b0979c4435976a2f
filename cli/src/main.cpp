// Process entry of the orvik executable.
#include "command_line.hpp"
#include "completion.hpp"
#include "error_report.hpp"
#include "update_check.hpp"

#include <csignal>
#include <cstdio>
#include <expected>
#include <variant>

namespace {

using orvik::cli::Cli;
using orvik::cli::CliError;

// The notice, if any, goes to stderr: stdout belongs to the mode (the daemon's protocol).
void check_for_update(bool quiet) {
    const auto disable = orvik::cli::process_env("ORVIK_DISABLE_UPDATE_CHECK");
    if (auto notice = orvik::cli::run_update_check(quiet, disable, orvik::cli::default_update_check_settings()))
        fmt::print(stderr, "{}\n", *notice);
}

// The mode the command line selects, as the user would call it.
std::string_view mode_name(const Cli& cli) {
    if (cli.command) return std::holds_alternative<orvik::cli::ChatCommand>(*cli.command) ? "chat" : "serve";
    const std::string prompt = orvik::cli::joined_prompt(cli);
    const bool blank = prompt.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
    return blank ? "chat" : "one-shot";
}

std::expected<void, CliError> run_cli(int argc, char** argv) {
    const Cli cli = orvik::cli::parse_command_line_or_exit(argc, argv);
    const auto* completion = cli.command ? std::get_if<orvik::cli::CompletionCommand>(&*cli.command) : nullptr;
    if (!completion) check_for_update(cli.shared.quiet);
    if (completion) {
        orvik::cli::generate_completions(completion->shell);
        return {};
    }
    return std::unexpected(CliError{fmt::format("the {} mode is not built yet", mode_name(cli)), {}});
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (orvik ... | head) must not kill us mid-write.
    std::signal(SIGPIPE, SIG_IGN);
    auto result = run_cli(argc, argv);
    if (!result) {
        const std::string report = orvik::cli::format_error_report(result.error());
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    return 0;
}
