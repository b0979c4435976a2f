// The walk from a parsed Bash command to the simple commands it runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bash_security/redirect.hpp"
#include "bash_security/syntax_node.hpp"

namespace orvik::bash_security {

// A piece of an argument's text: literal text, or an expansion.
struct ArgumentPiece {
    enum class Kind { Text, Variable, Unknown };
    Kind kind = Kind::Text;
    std::string text;  // the literal text, or the variable's name ("HOME", "$", "1")
    bool quoted = false;
};

// One argument after the command name, as Bash will pass it.
struct Argument {
    // The literal value (quotes removed, escapes undone, pieces joined), or
    // for an opaque argument its source text.
    std::string value;
    // A whole-word "$NAME": its value is unknown but it is one plain expansion.
    bool opaque = false;
    // The value depends on an expansion inside a word or on a brace group,
    // so no literal value exists; `value` is then the source text.
    bool unresolved = false;
    // For opaque and unresolved arguments: their text and expansions in order.
    std::vector<ArgumentPiece> pieces{};
    // Where in `value` an unquoted "~" begins that Bash expands (at the start,
    // or after the "=" of a NAME=... word); npos when there is none.
    std::size_t tilde_at = std::string::npos;
};

// One command found in the tree.
struct SimpleCommand {
    // The command name and its argument words (plain words, strings and
    // numbers only), each with one pair of surrounding quotes removed.
    std::vector<std::string> words;
    // The redirects of the wrapping statement and of the command itself, in source order.
    std::vector<Redirect> redirects;
    // Leading assignments, then those of the text's assignment statements:
    // the name, or the subscripted name as written, and the value when it is literal.
    std::vector<std::pair<std::string, std::optional<std::string>>> assignments;
    // Every argument after the command name, for the argument rules.
    std::vector<Argument> arguments;
    // The values the text's assignment statements give (none when not literal).
    std::vector<std::pair<std::string, std::optional<std::string>>> set_variables{};
};

struct CollectedCommands {
    std::vector<SimpleCommand> commands;
    // A statement that the walk cannot account for, which the analysis refuses.
    std::optional<std::string> refusal;
};

// The simple commands of the tree in source order.
CollectedCommands collect_simple_commands(const SyntaxNode& root);

// The program an assignment reaches, as far as its environment matters.
struct AssignmentTarget {
    std::string_view program;   // empty: not known
    bool starts_shell = false;  // the program is a shell or a "#!" script
};

// Why an assignment of this name and value (none: not literal), before a
// command or as a statement of its own, needs review: names that make
// programs load code, configuration or message catalogs, and those that the
// target (when given) reads to find files or commands.
std::optional<std::string> assignment_reason(std::string_view name, const std::optional<std::string>& value,
                                             AssignmentTarget target = {});

// Whether Bash reads the variable when it starts (options, the xtrace prompt).
bool is_shell_start_variable(std::string_view name);

}  // namespace orvik::bash_security
