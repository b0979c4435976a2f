// The MCP servers of a session: the project's list in .quillmote/mcp.json, the manager that connects and routes to them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/client.hpp"
#include "trust/project_trust.hpp"
#include "types/error.hpp"

namespace orvik::mcp {

using ServerConfigs = std::map<std::string, McpServerConfig>;

// "mcp__{server}__{tool}": the name a server's tool is offered to the model under.
std::string bridge_tool_name(std::string_view server, std::string_view tool);

// Every MCP server of one session by name, each with its client. Shared by
// the frontend runtime, the `mcp` prompt section and every bridge tool. The
// map lock is held only to look a server up or copy the lists; each client
// serialises its own exchanges, so servers connect side by side and calls to
// different servers never wait for each other.
class McpManager {
public:
    McpManager() = default;
    explicit McpManager(ServerConfigs servers);

    // Adds servers, replacing (and dropping the client of) one of the same name.
    void add_servers(ServerConfigs servers);
    // Connects, concurrently, every auto-connect server not yet connected;
    // failures are warnings and leave that server without tools.
    void connect_all(std::stop_token stop = {});
    // (server, tool) for every tool of every connected server, servers by name.
    std::vector<std::pair<std::string, McpToolInfo>> list_tools() const;
    // Routes one tools/call; ToolNotFound "MCP server '{}' not found" for an unknown server.
    Result<nlohmann::json> call_tool(std::string_view server, std::string_view tool, nlohmann::json arguments,
                                     std::stop_token stop = {}) const;

    std::vector<std::string> server_names() const;
    bool is_connected(std::string_view server) const;

    // The composite names that became bridge tools; the `mcp` section lists only those.
    void set_offered(std::set<std::string> composite_names);
    std::vector<std::pair<std::string, McpToolInfo>> offered_tools() const;

private:
    struct ManagedServer {
        McpServerConfig config;
        std::shared_ptr<McpClient> client;
        bool connected = false;
    };

    mutable std::mutex mutex_;
    std::map<std::string, ManagedServer, std::less<>> servers_;
    std::set<std::string> offered_;
};

using McpManagerPtr = std::shared_ptr<McpManager>;

// The project's list of MCP servers: `root`/.quillmote/mcp.json.
std::filesystem::path project_mcp_file(const std::filesystem::path& root);

// The servers of an mcp.json text, in name order; Config "failed to parse MCP config: {}" when it is not JSON.
Result<ServerConfigs> parse_mcp_config(std::string_view text);
// The servers of the file; a missing file has none. Errors as load_mcp_config's.
Result<ServerConfigs> read_mcp_config(const std::filesystem::path& path);
// A manager for the file; a missing file gives one with no servers.
// Config "failed to read MCP config: {}" / "failed to parse MCP config: {}".
Result<McpManagerPtr> load_mcp_config(const std::filesystem::path& path);

// What the project's mcp.json would start, for the trust prompt: one subject
// per auto-connect server ("MCP server `fs`: node server.js /tmp"), covering the file.
std::vector<trust::TrustSubject> mcp_trust_subjects(const std::filesystem::path& path);
// The same for `servers`, read from `path`.
std::vector<trust::TrustSubject> mcp_trust_subjects(const ServerConfigs& servers, const std::filesystem::path& path);
// "MCP server `{name}`: {command} {args}" with control characters escaped, covering `files`.
trust::TrustSubject server_trust_subject(const std::string& name, const McpServerConfig& config,
                                         std::vector<std::filesystem::path> files);

}  // namespace orvik::mcp
