// The PowerShell command analysis: a syntax check with the PowerShell grammar, commands split from the
// text, cmdlet aliases, the refused forms and the read-only cmdlets.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bash_security/path_reach.hpp"

namespace orvik::bash_security {

// One command of a PowerShell text.
struct PowerShellCommand {
    std::string name;
    std::vector<std::string> arguments;
    // Invoked with "&" on something that is not a plain name.
    bool dynamic = false;
    // Takes the output of the command before it: a "|" stands between them.
    bool piped = false;
    // The arguments written as a bare "@name" (a quoted '@x' is a string, no splat).
    std::vector<std::string> splats{};
    bool operator==(const PowerShellCommand&) const = default;
};

// Nothing when the command may run without approval, else the reason. No
// PowerShell process runs; the paths the command names are looked up where it would run.
std::optional<std::string> classify_powershell_command(std::string_view command, const CommandSite& site);
// The same for a command run in this process's working directory and environment.
std::optional<std::string> classify_powershell_command(std::string_view command);

// The commands of the text in order, or why the text does not parse.
std::expected<std::vector<PowerShellCommand>, std::string> parse_powershell(std::string_view command);

// What parse_powershell finds, plus the first construct of the tree that can
// run code outside the split commands or send output somewhere, which the
// analysis and the rule prefix both refuse.
struct PowerShellParse {
    std::expected<std::vector<PowerShellCommand>, std::string> commands;
    std::optional<std::string> refusal;
};
PowerShellParse parse_powershell_checked(std::string_view command);

// The ASCII character PowerShell's tokenizer reads a look-alike as: dashes
// (en dash, em dash, horizontal bar) and curly quotes; any other as itself.
char32_t powershell_ascii(char32_t cp);

// The text with powershell_ascii applied to each character and, with
// `blanks_as_spaces`, every other blank PowerShell separates words at made a
// space; invalid UTF-8 stays as it is.
std::string powershell_ascii_text(std::string_view text, bool blanks_as_spaces);

// The text with what PowerShell reads as ASCII made ASCII: en dash, em dash
// and horizontal bar as "-", curly quotes as straight ones, and a backtick
// that only escapes a path character (letter, digit, \ / - . : _ ~) dropped.
std::string normalize_powershell_text(std::string_view text);

std::optional<PowerShellCommand> split_powershell_segment(std::string_view piece);
// The canonical name for a known alias or cmdlet, else the ASCII-lower-cased name.
std::string powershell_canonical_cmdlet(std::string_view name);
bool is_read_only_cmdlet(const PowerShellCommand& command);

}  // namespace orvik::bash_security
