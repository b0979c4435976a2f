// The allow-listed Bash commands and their argument rules: the options and operands that write, run or
// change state, and the paths each one reads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bash_security/simple_command.hpp"

namespace orvik::bash_security {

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
    // ...following the symbolic links it meets there (grep -R, rg -L, find -L, ls -LR).
    bool follows_links = false;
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

// A program the analysis lets run unasked.
struct ProgramRules {
    std::string_view name;
    // The reason its arguments need review, or nothing. Set: the arguments are
    // judged by literal value, so an argument the analysis cannot resolve needs
    // review. Null: no rules beyond the paths it reads.
    std::optional<std::string> (*reason)(std::string_view name, std::span<const Argument> arguments) = nullptr;
    // The operands and option values it reads as paths; null: none.
    std::vector<PathOperand> (*paths)(std::string_view name, std::span<const Argument> arguments) = nullptr;
};

// The program's row, or null when it is not allow-listed.
const ProgramRules* program_rules(std::string_view name);

// The operands and option values of an allow-listed command that it reads as paths.
std::vector<PathOperand> path_operands(std::string_view name, std::span<const Argument> arguments);

std::optional<std::string> awk_review_reason();

}  // namespace orvik::bash_security
