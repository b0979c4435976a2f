// The argument rules of allow-listed Bash commands: the options and operands that write, run or change state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bash_security/simple_command.hpp"

namespace orvik::bash_security {

// Whether the command name has argument rules; their arguments are judged by
// literal value, so an argument without one needs review.
bool has_argument_rules(std::string_view name);

// The reason the arguments need review under the command's rules, or nothing.
// `name` is one of the commands with argument rules.
std::optional<std::string> argument_rule_reason(std::string_view name, std::span<const Argument> arguments);

std::optional<std::string> sed_in_place_reason(std::span<const Argument> arguments);
std::optional<std::string> awk_review_reason();

}  // namespace orvik::bash_security
