// How PowerShell binds the arguments of the cmdlets the analysis may clear: parameter names,
// aliases, unique prefixes, values, positions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::bash_security {

// The words of `arguments` that the cmdlet `canonical` takes as paths: the
// values of its path parameters, its positional path words, and every word
// after a parameter name that is unknown or ambiguous in PowerShell 7 or in
// Windows PowerShell 5.1. Empty for a cmdlet that reads no paths. `recurse`
// is set when -Recurse (or what could be it) is given.
std::vector<std::string> powershell_path_words(std::string_view canonical, std::span<const std::string> arguments,
                                               bool& recurse);

}  // namespace orvik::bash_security
