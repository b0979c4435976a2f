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

// What a file the command reads names in turn, which the program reads too.
enum class FileHolds {
    Data,           // nothing more
    NulNames,       // file names, each ended by a NUL (--files0-from)
    NulTrees,       // starting points of a walk, each ended by a NUL (find -files0-from)
    LineNames,      // file names, one a line (file -f)
    ResponseWords,  // further arguments, words as libiberty splits them (strings @file)
    SedScript,      // a sed script, whose r and R commands read files
};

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
    FileHolds holds = FileHolds::Data;
    // A file named inside the argument's text (a sed script's r file, an item
    // of a list): the path is this text, not the argument's.
    std::optional<std::string> inner{};
    // A text that begins with "@" names a response file (binutils).
    bool response_file = false;
};

// The operands and option values of an allow-listed command that it reads as paths.
std::vector<PathOperand> path_operands(std::string_view name, std::span<const Argument> arguments);

std::optional<std::string> sed_in_place_reason(std::span<const Argument> arguments);
std::optional<std::string> awk_review_reason();

}  // namespace orvik::bash_security
