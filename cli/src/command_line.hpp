// The parsed command line (Cli) and the parser that turns process arguments and environment into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "provider/kind.hpp"

namespace orvik::cli {

enum class Shell : std::uint8_t { Bash, Elvish, Fish, Powershell, Zsh };

std::string_view to_string(Shell shell);

// The option values; the modes receive them by reference.
struct SharedOptions {
    std::optional<provider::ProviderKind> provider;
    std::optional<std::string> model;
    std::optional<std::string> thinking_model;
    std::optional<std::string> fast_model;
    std::optional<std::string> api_key;
    std::optional<std::filesystem::path> cwd;
    std::optional<std::uint64_t> max_iterations;
    bool no_validate_schema = false;
    bool quiet = false;
    bool verbose = false;
    std::optional<std::filesystem::path> config;
    bool operator==(const SharedOptions&) const = default;
};

struct ChatCommand {
    bool operator==(const ChatCommand&) const = default;
};
struct CompletionCommand {
    Shell shell = Shell::Bash;
    bool operator==(const CompletionCommand&) const = default;
};
struct ServeCommand {
    bool operator==(const ServeCommand&) const = default;
};
using CliCommand = std::variant<ChatCommand, CompletionCommand, ServeCommand>;

struct Cli {
    SharedOptions shared;
    std::vector<std::string> prompt;
    std::optional<CliCommand> command;
    bool operator==(const Cli&) const = default;
};

// The parser ended the process's business: help or version (status 0, text on
// stdout) or a usage error (status 2, text on stderr).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Parses `args` (without the program path). The environment fallbacks are read
// through `env`, once per variable.
ParseOutcome parse_command_line(std::span<const std::string> args, const EnvLookup& env);
// The process environment, for parse_command_line.
std::optional<std::string> process_env(std::string_view name);

// Parses, writes help, version or a usage error and exits the process when the
// parser asks for it; otherwise gives the Cli.
Cli parse_command_line_or_exit(int argc, char** argv);

// The prompt words joined with single spaces, untouched otherwise.
std::string joined_prompt(const Cli& cli);

}  // namespace orvik::cli
