// The words a PowerShell text hands each program it starts, as far as they can be told from the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::bash_security {

// One command of a PowerShell text, its words as PowerShell passes them to a
// native program: quotes removed, backtick escapes undone, redirects dropped.
struct PowerShellWords {
    std::string name;
    std::vector<std::string> arguments;
    // False when a word depends on what PowerShell evaluates (a variable, a
    // splat, an array, a sub-expression, --%), or the name is not literal.
    bool known = true;
    // The command's source text, with the redirects.
    std::string text;
};

// The commands of the text in order; nothing when the text does not split
// into commands this reader can follow (an open quote, a script block or
// sub-expression, a here-string, a comment).
std::optional<std::vector<PowerShellWords>> read_powershell_words(std::string_view text);

// Whether the text names git as a program would be named: "git", "GIT.exe",
// "/usr/bin/git", also when quotes or backticks split the name.
bool powershell_text_names_git(std::string_view text);

}  // namespace orvik::bash_security
