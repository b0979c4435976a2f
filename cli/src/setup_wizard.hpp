// The provider check before a console run and the first-run setup wizard it may start.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <variant>

#include "command_line.hpp"
#include "config/file_config.hpp"
#include "error_report.hpp"
#include "frontend/provider_selection.hpp"

namespace orvik::platform {
class ConsoleInput;
}

namespace orvik::cli {

// The answers of a completed wizard; the run's provider is built from them.
using frontend::SetupResult;

// Where the wizard talks: answers come from `input`, everything it says goes
// to `err`. A stop (Ctrl+C) ends the prompt waiting for an answer.
struct SetupConsole {
    platform::ConsoleInput& input;
    std::FILE* err;
    std::stop_token stop = {};
};

// The user configuration file the run reads and the wizard saves to: the
// --config file, else config.toml in the per-user configuration folder;
// nullopt when there is no such folder.
std::optional<std::filesystem::path> user_config_target(const SharedOptions& options);

// The no-provider message, naming `target` (home shown as "~").
std::string no_provider_message(const std::optional<std::filesystem::path>& target);

// Writes `prompt`, reads one line: the trimmed answer, nullopt at end of
// input or an interrupted read (the console's stop), an error for a failed
// read or bad UTF-8.
std::expected<std::optional<std::string>, CliError> prompt_line(const SetupConsole& console, std::string_view prompt);

// Nullopt when the user cancelled. On a terminal the API key is read with echo off.
// The answers are saved to `target` when the user agrees.
std::expected<std::optional<SetupResult>, CliError> run_setup_wizard(const SetupConsole& console,
                                                                     const std::optional<std::filesystem::path>& target);

// Stores the answers in `target`, the user configuration file (0600, replaced atomically).
std::expected<void, CliError> save_setup_config(const SetupResult& result,
                                                const std::optional<std::filesystem::path>& target, std::FILE* err);

// The outcomes of the provider check besides an error.
struct ProviderChosen {};  // a provider is chosen somewhere: nothing to set up
struct SetupCancelled {};  // the wizard was left; its cancellation line is printed
using ProviderCheck = std::variant<ProviderChosen, SetupResult, SetupCancelled>;

// One line for a provider a configuration file names that is none known
// (configured_provider_kind) while the command line names none: the value,
// the file it came from (the project's wins, as in the merge) and that the
// mock provider answers. Nullopt when there is nothing to say.
std::optional<std::string> unknown_provider_notice(const SharedOptions& options,
                                                   const std::optional<config::FileConfig>& user,
                                                   const std::optional<config::FileConfig>& project,
                                                   const std::optional<std::filesystem::path>& project_file);

// A provider is named by the command line, ORVIK_PROVIDER or `config`.
bool is_provider_chosen(const SharedOptions& options, const config::FileConfig& config);

// Nothing to set up when a provider is chosen anywhere; else the wizard on a
// terminal, where Ctrl+C cancels like the end of input; else the no-provider error.
std::expected<ProviderCheck, CliError> ensure_provider_configured(const SharedOptions& options,
                                                                  const config::FileConfig& config,
                                                                  const SetupConsole& console);

}  // namespace orvik::cli
