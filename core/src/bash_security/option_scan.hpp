// A getopt_long-style reading of a command's literal arguments, for the argument rules.
#pragma once

#include <cstddef>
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

// What a program's option parser accepts, taken from its manual and --help.
// Options may follow operands (GNU permutation).
struct OptionGrammar {
    std::string_view short_required;  // letters that take the rest of the word or the next word
    std::string_view short_optional;  // letters whose value can only be attached
    std::span<const LongOption> long_options;
    // Letters known to take no value. Empty: every other letter counts as a
    // known flag (for parsers that refuse an unknown letter before running).
    std::string_view short_flags = {};
    bool abbreviations = true;      // a unique prefix of a long name selects it
    bool double_dash_ends = true;   // "--" ends the options
    bool digits_are_flags = false;  // "-5" (a count) is a known option
    bool case_blind_long = false;   // less: --LOG-FILE and --log-file are both log-file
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
    // Not in the table (or an ambiguous abbreviation): taken as a flag, though
    // the program might read the next word as its value.
    bool unknown = false;
    std::size_t index = 0;  // position of the word among the scanned arguments
};

struct ScannedArguments {
    std::vector<ScannedOption> options;
    std::vector<const Argument*> operands;  // opaque arguments count as operands
    std::size_t double_dash = static_cast<std::size_t>(-1);  // position of the "--" that ended the options
};

ScannedArguments scan_options(std::span<const Argument> arguments, const OptionGrammar& grammar);

// While one lives on this thread, scan_options reads as getopt does under
// POSIXLY_CORRECT (or a _POSIX2_VERSION): the options end at the first
// operand. The analysis judges such a command once in each order, through the
// same argument rules, so every rule reads both without a second copy.
class PosixOrderReading {
public:
    PosixOrderReading() noexcept;
    ~PosixOrderReading();
    PosixOrderReading(const PosixOrderReading&) = delete;
    PosixOrderReading& operator=(const PosixOrderReading&) = delete;

private:
    bool outer_;
};

// Whether a written long option name could be taken for `name`: it equals it
// or abbreviates it (getopt_long's unique prefixes; an ambiguous prefix is
// counted too, so the reading never under-reports).
bool long_option_could_be(std::string_view written, std::string_view name);

}  // namespace orvik::bash_security
