// The command definition of orvik: one table of options and subcommands that drives parsing, help and completion.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvik::cli {

inline constexpr std::string_view kProgramName = "orvik";
inline constexpr std::string_view kVersion = ORVIK_VERSION;
inline constexpr std::string_view kAbout = "Terminal interface for orvik-agent";
inline constexpr std::string_view kUsage = "orvik [OPTIONS] [PROMPT]\n       orvik [OPTIONS] <COMMAND>";

// Which SharedOptions field an option fills, or which built-in action it triggers.
enum class OptionId : std::uint8_t {
    Provider,
    Model,
    ThinkingModel,
    FastModel,
    ApiKey,
    Cwd,
    MaxIterations,
    NoValidateSchema,
    Quiet,
    Verbose,
    Config,
    Help,
    Version,
};

enum class ValueKind : std::uint8_t {
    Flag,      // takes no value
    Text,      // any valid Unicode text
    Path,      // any bytes the file system allows
    Choice,    // one of `choices`, exactly
    Unsigned,  // an unsigned 64-bit decimal
};

// One option of the definition. `global` options are accepted after a
// subcommand name too; everything else only before it.
struct OptionSpec {
    OptionId id;
    std::string_view long_name;  // without the leading "--"
    char short_name;             // 0 when there is none
    std::string_view value_name;  // empty for flags
    std::string_view env;         // empty when there is no fallback variable
    std::string_view help;
    ValueKind kind;
    std::span<const std::string_view> choices;
    bool global;
    bool top_level_only;  // the built-in version flag

    bool takes_value() const { return kind != ValueKind::Flag; }
};

enum class SubcommandId : std::uint8_t { Chat, Completion, Serve, Help };

// One subcommand with its single optional positional argument.
struct SubcommandSpec {
    SubcommandId id;
    std::string_view name;
    std::string_view help;
    std::string_view positional;  // value name shown in help; empty when none
    std::string_view positional_help;
    std::span<const std::string_view> choices;
    bool positional_required;
    bool positional_repeats;
};

inline constexpr std::string_view kPromptValueName = "PROMPT";
inline constexpr std::string_view kPromptHelp =
    "Prompt to send to the agent. All positional arguments are joined with spaces";

// Options in help order, the built-in -h/--help and -V/--version last.
std::span<const OptionSpec> options();
// Subcommands in help order, the built-in `help` last.
std::span<const SubcommandSpec> subcommands();

std::span<const std::string_view> shell_names();

// Whether the option is accepted by the top-level command (top == true) or by a subcommand.
bool accepts(const OptionSpec& option, bool top);
const SubcommandSpec* find_subcommand(std::string_view name);

}  // namespace orvik::cli
