// The built-in tools every agent gets, registered in one place.
#pragma once

#include "tool/registry.hpp"

namespace orvik::frontend {

// Registers the file, search and code-index tools, and the shell tool of the
// chosen kind (PowerShell when `use_powershell`, else Bash) once it exists.
// Fails only on a tool whose schema does not compile (a program fault).
Result<void, std::string> register_builtin_tools(tool::ToolRegistry& registry, bool use_powershell);

}  // namespace orvik::frontend
