// The aliases and prompt guidance texts of the built-in tools, one table for all of them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace orvik::tool {

// The guidance text of a built-in tool, or nothing (also for unknown names).
std::optional<std::string_view> builtin_guidance(std::string_view name);
// The aliases of a built-in tool; empty for tools without one and unknown names.
std::vector<std::string_view> builtin_aliases(std::string_view name);

}  // namespace orvik::tool
