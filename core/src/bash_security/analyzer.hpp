// The Bash command-safety analysis: whether a command is provably read-only, or why it needs review.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bash_security/path_reach.hpp"
#include "bash_security/simple_command.hpp"
#include "bash_security/syntax_node.hpp"

namespace orvik::bash_security {

// The outcome of the text and tree checks.
struct SyntaxCheckResult {
    struct Commands {
        std::vector<SimpleCommand> commands;  // empty only for a blank text, else exactly one
    };
    struct Rejected {
        std::string reason;
    };
    struct ParserUnavailable {};
    std::variant<Commands, Rejected, ParserUnavailable> kind;
};

// Nothing when the command may run without approval, else the reason. The
// text is taken exactly as the model sent it. No process runs; the paths the
// command names are looked up (links, the user's home) where it would run.
std::optional<std::string> analyze_bash_command(std::string_view command, const CommandSite& site);
// The same for a command run in this process's working directory and environment.
std::optional<std::string> analyze_bash_command(std::string_view command);

// The command name when the text passes the syntax checks as one simple command.
std::optional<std::string> bash_command_name(std::string_view command);

// The program names of every simple command of the text (lists and pipelines too), in source
// order, each once; none when the text does not parse.
std::vector<std::string> bash_program_names(std::string_view command);

// Whether the command is one git command that would look into submodules
// (an --ignore-submodules other than all or dirty, --recurse-submodules).
bool git_command_enters_submodules(std::string_view command);

// The text and tree checks up to the one simple command.
SyntaxCheckResult check_bash_syntax(std::string_view command);

// The rules for one simple command: path, assignments, redirects, allowlist, arguments.
std::optional<std::string> check_simple_command(const SimpleCommand& command, const CommandSite& site);

// An unquoted word holding * ? or [, or a brace group with a comma.
bool has_glob_or_brace(const SyntaxNode& node);

}  // namespace orvik::bash_security
