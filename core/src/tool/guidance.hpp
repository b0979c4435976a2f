// The aliases and prompt guidance texts of the built-in tools, one table for all of them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvik::tool {

// One built-in tool's constant texts. Tools answer `aliases()` and
// `prompt_guidance()` from here so the texts live in one place.
struct BuiltinToolTexts {
    std::string_view name;
    std::optional<std::string_view> alias;
    std::optional<std::string_view> guidance;
};

std::span<const BuiltinToolTexts> builtin_tool_texts();

// The guidance text of a built-in tool, or nothing (also for unknown names).
std::optional<std::string_view> builtin_guidance(std::string_view name);
// The aliases of a built-in tool; empty for tools without one and unknown names.
std::vector<std::string_view> builtin_aliases(std::string_view name);

}  // namespace orvik::tool
