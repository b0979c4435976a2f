// How PowerShell binds the arguments of the cmdlets the analysis may clear: parameter names,
// aliases, unique prefixes, values, positions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::bash_security {

// What the words of a cmdlet's command name as paths, and the switches that
// change what it reads or writes out. A switch counts as given when a
// parameter name that is unknown or ambiguous could be it.
struct PowerShellPaths {
    std::vector<std::string> words;
    bool recurse = false;        // -Recurse
    bool follows_links = false;  // -FollowSymlink
    bool names_only = false;     // -Name: Get-ChildItem writes out names, not items
};

// The words of `arguments` that the cmdlet `canonical` takes as paths: the
// values of its path parameters, its positional path words, and every word
// after a parameter name that is unknown or ambiguous in PowerShell 7 or in
// Windows PowerShell 5.1. Empty for a cmdlet that reads no paths. For
// Write-Output: the objects it writes out.
PowerShellPaths powershell_paths(std::string_view canonical, std::span<const std::string> arguments);

// Whether the cmdlet reads the paths it is given, from its words or bound
// from the pipeline (-Path and -LiteralPath take them by value or by the
// objects' PSPath).
bool powershell_reads_paths(std::string_view canonical);

}  // namespace orvik::bash_security
