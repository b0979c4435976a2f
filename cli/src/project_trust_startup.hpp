// Start-up's trust step for the command line: the configuration files, the console's question, the notices.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>

#include "command_line.hpp"
#include "config/file_config.hpp"
#include "error_report.hpp"
#include "frontend/project_inventory.hpp"
#include "trust/gate.hpp"

namespace orvik::platform {
class ConsoleInput;
}

namespace orvik::cli {

// The merged configuration as the trust decision allows it, and the decision.
struct StartupConfig {
    config::FileConfig config;
    trust::ProjectTrustPtr trust;
    // What the diagnostics pass reads: `config` with the filing settings of the user's own file alone.
    config::FileConfig diagnostics;
    // The project as start-up found it, for the mode's runtime: what the trust step read (the
    // plugins its answer covers), `git status` started before the decision when the decision
    // cannot change it (frontend::decide_startup), the project's memory loading meanwhile.
    frontend::ProjectInventory inventory;
};

// The y/N question on the console (standard error, one line of standard input).
class ConsoleTrustPrompt final : public trust::TrustPrompt {
public:
    ConsoleTrustPrompt(platform::ConsoleInput& input, std::FILE* err) : input_(input), err_(err) {}
    // Ctrl+C ends the process as before (status 130), saying "Trust prompt cancelled." first.
    bool ask(const std::filesystem::path& root, std::span<const trust::TrustSubject> subjects,
             std::string_view note) override;

private:
    platform::ConsoleInput& input_;
    std::FILE* err_;
};

// Reads the user and project files and has frontend::decide_startup decide:
// `prompt` (nullptr without a terminal, or in a mode whose standard input is
// not the user's) asks once. What was ignored is said on standard error unless
// `quiet_notice`. With `start_early` (the caller hands StartupConfig::inventory
// on to the mode's runtime) the project's memory starts loading here, and its
// `git status` wherever neither the decision nor a question can change or
// delay it. The project is walked to and read once, into StartupConfig::inventory.
std::expected<StartupConfig, CliError> load_startup_config(const Cli& cli, trust::TrustPrompt* prompt,
                                                           bool quiet_notice, bool start_early = false);

}  // namespace orvik::cli
