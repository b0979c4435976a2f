// The argument rules of allow-listed Bash commands: the options and operands that write, run or change state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bash_security/simple_command.hpp"

namespace orvik::bash_security {

// Whether the command name has argument rules; their arguments are judged by
// literal value, so an argument without one needs review.
bool has_argument_rules(std::string_view name);

// The reason the arguments need review under the command's rules, or nothing.
// `name` is one of the commands with argument rules.
std::optional<std::string> argument_rule_reason(std::string_view name, std::span<const Argument> arguments);

// An argument of an allow-listed command that names a file or folder to read.
struct PathOperand {
    const Argument* argument;
    // Where the path begins in the argument's text: 0, a count of characters
    // (an attached "-fFILE"), or npos for after the first "=".
    std::size_t skip = 0;
    bool tree = false;  // the program reads everything below it
    // An expansion the analysis cannot see needs review here (in a test
    // operand it is most often a string, not a path).
    bool unknown_asks = true;
};

// The operands and option values of an allow-listed command that it reads as paths.
std::vector<PathOperand> path_operands(std::string_view name, std::span<const Argument> arguments);

std::optional<std::string> sed_in_place_reason(std::span<const Argument> arguments);
std::optional<std::string> awk_review_reason();

}  // namespace orvik::bash_security
