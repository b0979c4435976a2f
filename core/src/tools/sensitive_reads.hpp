// The sensitive places as the file tools meet them: a read there asks, as the shell's does,
// and a walk over a larger tree leaves them out and says how many.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "places/sensitive_places.hpp"
#include "tool/tool.hpp"

namespace orvik::tools {

// The site of a call: its working directory, with "~" and $XDG_CONFIG_HOME from its environment.
places::Site call_site(const tool::ToolContext& context);

// Ask (with the shell's reason) when `path`, absolute or from the working
// directory, is or lies in a sensitive place, as written or where its links
// lead; Allow otherwise, and for what the confinement refuses anyway.
tool::PermissionDecision sensitive_read_decision(const std::string& path, const tool::ToolContext& context);

// Ask when the folder a Glob or Grep over `pattern` starts in lies in a sensitive place.
tool::PermissionDecision sensitive_walk_decision(const std::string& pattern, const tool::ToolContext& context);

// Adds "left_out": {"count": N, "reason": "sensitive location"} when a walk left N > 0 hits out.
void add_left_out(nlohmann::json& result, std::uint64_t count);

}  // namespace orvik::tools
