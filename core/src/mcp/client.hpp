// The client of one MCP server: a child process spoken to in newline-delimited JSON-RPC 2.0 over its standard streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/messages.hpp"
#include "types/error.hpp"

namespace orvik::mcp {

// How one server is started and how long a request may wait for its answer.
struct McpServerConfig {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::uint64_t timeout_ms = 60000;
    // Added to orvik's own environment (secrets are removed from both).
    std::map<std::string, std::string> env;
    bool auto_connect = true;

    bool operator==(const McpServerConfig&) const = default;
};

// "MCP error (code {}): {}" and the other failures are ToolExecution errors of this tool.
inline constexpr std::string_view kClientToolName = "McpClient";
// The longest line a server may send; a longer one ends the connection rather
// than growing without end.
inline constexpr std::size_t kMaxServerLineBytes = std::size_t(64) << 20;
// Lines read but not yet taken by a request, in bytes: past this the server's
// output is left in its pipe until a request takes them, as a blocking pipe would.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t(4) << 20;

// The next request id of the whole process (1 first).
std::uint64_t next_request_id();

// Owns one server process and its pipes once connect() has started it. A
// reader thread drains stdout into a queue of lines and stderr into a bounded
// tail, and answers the server's own requests (ping, everything else -32601),
// so a server can never stall on a full pipe or wait on us. Requests run one
// at a time: each holds the exchange from its write until its answer, and one
// that times out or is stopped leaves a late answer to be skipped by the next.
// Dropping the client closes the server's stdin, gives it a moment to leave,
// then kills its process group.
class McpClient {
public:
    explicit McpClient(McpServerConfig config);
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;
    ~McpClient();

    const McpServerConfig& config() const { return config_; }

    // Starts the server, runs initialize / notifications/initialized and lists its tools.
    Result<void> connect(std::stop_token stop = {});
    // One request; the answer's "result" (null when absent) or the failure.
    Result<nlohmann::json> request(std::string_view method, nlohmann::json params, std::stop_token stop = {});
    // Writes a notification when connected; never fails and reads nothing.
    void notify(std::string_view method, nlohmann::json params);
    std::vector<McpToolInfo> tools() const;
    // tools/call with {"arguments": arguments, "name": name}.
    Result<nlohmann::json> call_tool(std::string_view name, nlohmann::json arguments, std::stop_token stop = {});
    // The last 8 KiB the server wrote to stderr.
    std::string stderr_tail() const;

private:
    struct Connection;

    McpServerConfig config_;
    std::shared_ptr<Connection> connection_;
    mutable std::mutex tools_mutex_;
    std::vector<McpToolInfo> tools_;
};

}  // namespace orvik::mcp
