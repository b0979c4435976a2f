// A getopt_long-style reading of a command's literal arguments, for the argument rules.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bash_security/simple_command.hpp"

namespace orvik::bash_security {

enum class OptionArgument { None, Required, Optional };

struct LongOption {
    std::string_view name;
    OptionArgument argument = OptionArgument::None;
};

// What a program's option parser accepts. Options may follow operands
// (GNU permutation); "--" ends the options.
struct OptionGrammar {
    std::string_view short_required;  // letters that take the next text as argument
    std::string_view short_optional;  // letters whose argument can only be attached
    std::span<const LongOption> long_options;
};

struct ScannedOption {
    std::string written;  // the argument as it appeared ("-ni", "--out=x")
    char short_name = 0;  // for a letter of a short cluster
    // For a long option: every option the written name could abbreviate (one
    // for an exact or unique match, several when ambiguous, none when
    // unknown), plus the name itself as written.
    std::vector<std::string_view> long_candidates{};
    std::string long_written{};
    const Argument* argument = nullptr;  // a separate argument taken by the option
    std::string attached{};              // an attached argument ("-ofile", "--out=file")
    bool has_attached = false;
};

struct ScannedArguments {
    std::vector<ScannedOption> options;
    std::vector<const Argument*> operands;  // opaque arguments count as operands
};

ScannedArguments scan_options(std::span<const Argument> arguments, const OptionGrammar& grammar);

// Whether a written long option name could be taken for `name`: it equals it
// or abbreviates it (getopt_long's unique prefixes; an ambiguous prefix is
// counted too, so the reading never under-reports).
bool long_option_could_be(std::string_view written, std::string_view name);

}  // namespace orvik::bash_security
