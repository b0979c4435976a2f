// Where the program a command names comes from: the project's search path, and whether it starts a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bash_security/path_reach.hpp"

namespace orvik::bash_security {

// "runs a program from the project" when `name`, found as the command's shell
// finds it, is by its real path a file inside the project; nothing when it lies
// in a search folder under a home that is the project or lies inside it (the
// person's own toolchains: ~/.cargo/bin, ~/.local/bin, version-manager shims).
std::optional<std::string> project_program_reason(std::string_view name, const CommandSite& site);

// Whether `name`, found as the command's shell finds it, starts a shell: a
// file that begins with "#!" (egrep, which: often /bin/sh scripts) or, by its
// real name, a shell's own program.
bool program_starts_shell(std::string_view name, const CommandSite& site);

}  // namespace orvik::bash_security
