// The lines an MCP server writes, read: answers to a request, the server's own messages, tool lists.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"

namespace orvik::mcp {

// One tool as the server listed it.
struct McpToolInfo {
    std::string name;
    std::string description;
    nlohmann::json input_schema;

    bool operator==(const McpToolInfo&) const = default;
};

// A line of the server's stdout that holds its own request or notification
// rather than an answer. A request is answered at once: `ping` with an empty
// result, anything else with "Method not found" (-32601).
struct ServerMessage {
    std::optional<nlohmann::json> reply;  // none for a notification
};
std::optional<ServerMessage> read_server_message(std::string_view line);

// What a line of the server's stdout is to the request waiting with `id`:
// nullopt when it is no answer to it (another id, a message of the server, a
// value that is no object); else the result (null when absent) or the failure.
std::optional<Result<nlohmann::json>> read_answer_line(std::string_view line, std::uint64_t id);

// The tool list of one tools/list result page: each element of "tools", in order.
std::vector<McpToolInfo> parse_tool_list(const nlohmann::json& result);
}  // namespace orvik::mcp
