// What the MCP client's files share: the clock they time with and the error they fail with.
#pragma once

#include <chrono>
#include <string>

#include "mcp/client.hpp"
#include "types/error.hpp"

namespace orvik::mcp {

using Clock = std::chrono::steady_clock;

inline AgentError failure(std::string message) {
    return AgentError::tool_execution(std::string(kClientToolName), std::move(message));
}

}  // namespace orvik::mcp
