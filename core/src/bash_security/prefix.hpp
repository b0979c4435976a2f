// Command prefixes: the part of a shell command that permission rules match on (git status, npm run build).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bash_security/syntax_node.hpp"

namespace orvik::bash_security {

// The prefix derived from a shell command.
struct CommandPrefix {
    struct Known {
        std::string text;
        bool operator==(const Known&) const = default;
    };
    // Analysable, but no prefix was formed.
    struct Absent {
        bool operator==(const Absent&) const = default;
    };
    struct Unanalysable {
        bool operator==(const Unanalysable&) const = default;
    };
    std::variant<Known, Absent, Unanalysable> kind;
    bool operator==(const CommandPrefix&) const = default;
};

// Bash: the command name with its recognised subcommand words, after the
// leading assignments; Unanalysable unless the text is exactly one simple command.
CommandPrefix shell_rule_prefix(std::string_view command);
// PowerShell: the canonical cmdlet name of the one command.
CommandPrefix powershell_rule_prefix(std::string_view command);
// The prefix of one "command" or "declaration_command" node of `source`.
CommandPrefix extract_command_prefix(const SyntaxNode& node, std::string_view source);

// Words split as a shell would, without expansion; nothing for an unclosed quote.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);
// NAME=value with a non-empty name that does not begin with "-".
bool is_assignment_word(std::string_view word);

}  // namespace orvik::bash_security
