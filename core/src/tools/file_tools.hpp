// Registration of the file, search and code index tools among the built-in tools.
#pragma once

#include <string>

#include "tool/registry.hpp"

namespace orvik::tools {

// Registers Read, Write, Edit, Glob, Grep, CodeSearch, CodeContext and
// CodeIndexRefresh; the first schema that fails to compile stops it.
Result<void, std::string> register_file_tools(tool::ToolRegistry& registry);

}  // namespace orvik::tools
