// The option and subcommand tables of orvik.
#include "command_definition.hpp"

#include <array>

namespace orvik::cli {
namespace {

// A value has to equal one of these exactly, case included. The parser passes the match on to
// provider::parse_provider_kind, so a name added here has to be known there too.
constexpr std::array<std::string_view, 2> kProviders = {"deepseek", "mock"};
// The order matters: the parser casts a name's index in this array to Shell, and to_string indexes
// the array with the enumerator. Reordering one side alone would swap shells silently.
constexpr std::array<std::string_view, 5> kShells = {"bash", "elvish", "fish", "powershell", "zsh"};

using V = ValueKind;
// The parser stores values partly by kind: a Choice value goes to the provider and an Unsigned one
// to max_iterations, whatever the id. A second option of either kind therefore needs its own case
// in set_value.
constexpr std::array<OptionSpec, 13> kOptions = {{
    {OptionId::Provider, "provider", 0, "PROVIDER", "ORVIK_PROVIDER", "Model provider to use", V::Choice, kProviders,
     false, false},
    {OptionId::Model, "model", 0, "MODEL", "ORVIK_MODEL", "Model name", V::Text, {}, false, false},
    {OptionId::ThinkingModel, "thinking-model", 0, "THINKING_MODEL", "ORVIK_THINKING_MODEL",
     "Model name for the thinking/reasoning model (planning, complex decisions)", V::Text, {}, false, false},
    {OptionId::FastModel, "fast-model", 0, "FAST_MODEL", "ORVIK_FAST_MODEL",
     "Model name for the fast/execution model (tool calls, file ops, simple tasks)", V::Text, {}, false, false},
    {OptionId::ApiKey, "api-key", 0, "API_KEY", "ORVIK_API_KEY", "API key for the selected provider", V::Text, {},
     false, false},
    {OptionId::Cwd, "cwd", 0, "CWD", "ORVIK_CWD", "Working directory for filesystem and shell tools", V::Path, {},
     false, false},
    {OptionId::MaxIterations, "max-iterations", 0, "MAX_ITERATIONS", "",
     "Optional maximum number of model-tool iterations per turn", V::Unsigned, {}, false, false},
    {OptionId::NoValidateSchema, "no-validate-schema", 0, "", "",
     "Disable automatic JSON schema validation of tool arguments", V::Flag, {}, false, false},
    {OptionId::Quiet, "quiet", 'q', "", "", "Reduce output", V::Flag, {}, false, false},
    {OptionId::Verbose, "verbose", 'v', "", "", "Increase output verbosity", V::Flag, {}, false, false},
    {OptionId::Config, "config", 0, "CONFIG", "ORVIK_CONFIG", "Path to a config file to load", V::Path, {}, true,
     false},
    {OptionId::Help, "help", 'h', "", "", "Print help", V::Flag, {}, true, false},
    {OptionId::Version, "version", 'V', "", "", "Print version", V::Flag, {}, false, true},
}};

// Only completion demands its positional, and only help takes several; chat and serve name none,
// so the parser refuses extra words after them.
constexpr std::array<SubcommandSpec, 4> kSubcommands = {{
    {SubcommandId::Chat, "chat", "Start an interactive REPL session", "", "", {}, false, false},
    {SubcommandId::Completion, "completion", "Generate shell completion scripts", "SHELL", "", kShells, true, false},
    {SubcommandId::Serve, "serve", "JSON-line daemon mode: read commands from stdin, emit events on stdout", "", "", {},
     false, false},
    {SubcommandId::Help, "help", "Print this message or the help of the given subcommand(s)", "COMMAND",
     "Print help for the subcommand(s)", {}, false, true},
}};

}  // namespace

// These views point at constant tables with static storage, so callers may keep them, and pointers
// to their entries, for the whole run.
std::span<const OptionSpec> options() { return kOptions; }
std::span<const SubcommandSpec> subcommands() { return kSubcommands; }
std::span<const std::string_view> shell_names() { return kShells; }

// After a subcommand name, --config and --help pass, while --model and --version do not.
// top_level_only wins over global if an entry sets both.
bool accepts(const OptionSpec& option, bool top) {
    return top ? true : option.global && !option.top_level_only;
}

// The match is exact, and an unknown name gives nullptr, which the parser takes to mean a prompt
// word.
const SubcommandSpec* find_subcommand(std::string_view name) {
    for (const auto& sub : kSubcommands)
        if (sub.name == name) return &sub;
    return nullptr;
}

}  // namespace orvik::cli
