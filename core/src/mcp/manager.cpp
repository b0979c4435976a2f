/*
 * Turns a project's JSON list of MCP servers into connected clients, and describes what that list
 * would start so it can be put to a trust decision. Text is parsed into configs, the configs
 * become map entries with one client each, connect_all starts those marked for it, and tool
 * listings and calls then go through the map. One mutex guards the map and the set of offered
 * names; it is released before any connect or tool call, and shared pointers keep a client alive
 * meanwhile. The trust subjects are built from the same configs without starting anything.
 */
#include "mcp/manager.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "json/member.hpp"
#include "json/strict_reader.hpp"
#include "places/layout.hpp"
#include "sanitize/sanitize.hpp"
#include "trust/program_pin.hpp"
#include "trace/trace.hpp"
#include "trust/gate.hpp"
#include "trust/program_files.hpp"
#include "util/read_file.hpp"

namespace orvik::mcp {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "orvik_agent::mcp::manager";
// As much as the configuration file may hold.
constexpr std::uint64_t kMaxMcpConfigBytes = 1 << 20;

// An argument as the user would type it again: bare when plain, else single-quoted.
std::string shown_word(const std::string& word) {
    // An empty word is not plain, so it shows as '' instead of vanishing from the line.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789@%+=:,./_-") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    // A quote cannot be escaped inside single quotes, so it closes them, adds \' and opens them
    // again: it's becomes 'it'\''s'. printable runs first, on the whole word, so its output is
    // what gets quoted.
    for (char c : trust::printable(word)) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A server's env and headers are not used from this file, but a value the
// secret-name rule calls secret is still a key: every later mask hides it.
void register_entry_secrets(const json& entry) {
    for (std::string_view map : {"env", "headers"})
        if (const json* values = orvik::json::find_member(entry, map)) sanitize::register_secrets(*values);
}

}  // namespace

std::string bridge_tool_name(std::string_view server, std::string_view tool) {
    return "mcp__" + std::string(server) + "__" + std::string(tool);
}

McpManager::McpManager(ServerConfigs servers) { add_servers(std::move(servers)); }

void McpManager::add_servers(ServerConfigs servers) {
    std::lock_guard lock(mutex_);
    for (auto& [name, config] : servers) {
        // The client is built before the next line moves `config` away. Replacing an entry resets
        // `connected` to false, so the new client is picked up by the next connect_all; a call
        // already running on the old client holds its own pointer to it.
        auto client = std::make_shared<McpClient>(config);
        servers_.insert_or_assign(name, ManagedServer{std::move(config), std::move(client), false});
    }
}

void McpManager::connect_all(std::stop_token stop) {
    struct Attempt {
        std::string name;
        std::shared_ptr<McpClient> client;
        Result<void> outcome;
    };
    // Works in three steps: copy the candidates under the lock, connect them without it, then take
    // the lock again to record the results. Other calls can use the map while slow servers start.
    std::vector<Attempt> attempts;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, server] : servers_) {
            if (server.config.auto_connect && !server.connected) attempts.push_back({name, server.client, {}});
        }
    }
    {
        // Leaving this block joins every thread, so the outcomes below are complete when read.
        // Each thread writes only its own Attempt, and `attempts` must not grow while they run,
        // because they hold references into it.
        std::vector<std::jthread> connects;
        connects.reserve(attempts.size());
        for (auto& attempt : attempts) {
            connects.emplace_back([&attempt, stop] {
                // A throw must not end the process from this thread; it fails this server only.
                try {
                    attempt.outcome = attempt.client->connect(stop);
                } catch (const std::exception& e) {
                    attempt.outcome = std::unexpected(AgentError::tool_execution("mcp", e.what()));
                }
            });
        }
    }
    std::lock_guard lock(mutex_);
    for (auto& attempt : attempts) {
        // A failed server keeps its entry with `connected` false, so a later connect_all tries it
        // again.
        if (!attempt.outcome) {
            trace::warn(kTarget, "MCP server failed to connect",
                        {{"server", attempt.name},
                         {"error", attempt.outcome.error().display()},
                         {"stderr", attempt.client->stderr_tail()}});
            continue;
        }
        // A server replaced while it connected keeps the new, unconnected client.
        auto found = servers_.find(attempt.name);
        if (found == servers_.end() || found->second.client != attempt.client) continue;
        found->second.connected = true;
        trace::info(kTarget, "MCP server connected", {{"server", attempt.name}});
    }
}

std::vector<std::pair<std::string, McpToolInfo>> McpManager::list_tools() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, McpToolInfo>> pairs;
    for (const auto& [name, server] : servers_) {
        if (!server.connected) continue;
        for (auto& tool : server.client->tools()) pairs.emplace_back(name, std::move(tool));
    }
    return pairs;
}

Result<json> McpManager::call_tool(std::string_view server, std::string_view tool, json arguments,
                                   std::stop_token stop) const {
    // The pointer is copied so that the exchange runs without the map lock, and add_servers may
    // replace the entry meanwhile without destroying this client. The `connected` flag is not
    // tested here; the call goes to the client either way.
    std::shared_ptr<McpClient> client;
    {
        std::lock_guard lock(mutex_);
        const auto found = servers_.find(server);
        if (found == servers_.end()) {
            return std::unexpected(AgentError::tool_not_found("MCP server '" + std::string(server) + "' not found"));
        }
        client = found->second.client;
    }
    return client->call_tool(tool, std::move(arguments), std::move(stop));
}

std::vector<std::string> McpManager::server_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, server] : servers_) names.push_back(name);
    return names;
}

bool McpManager::is_connected(std::string_view server) const {
    std::lock_guard lock(mutex_);
    const auto found = servers_.find(server);
    return found != servers_.end() && found->second.connected;
}

void McpManager::set_offered(std::set<std::string> composite_names) {
    std::lock_guard lock(mutex_);
    offered_ = std::move(composite_names);
}

std::vector<std::pair<std::string, McpToolInfo>> McpManager::offered_tools() const {
    // list_tools locks the same non-recursive mutex, so it must run before the lock below; the
    // other order would deadlock.
    auto pairs = list_tools();
    std::lock_guard lock(mutex_);
    // Compares by bridge_tool_name, so set_offered must receive names built the same way: server
    // "fs" and tool "read" match "mcp__fs__read". Until it is called, nothing is offered.
    std::erase_if(pairs, [&](const auto& pair) { return !offered_.contains(bridge_tool_name(pair.first, pair.second.name)); });
    return pairs;
}

std::filesystem::path project_mcp_file(const std::filesystem::path& root) { return places::project_mcp_file(root); }

Result<ServerConfigs> parse_mcp_config(std::string_view text) {
    auto document = orvik::json::parse_strict(text);
    if (!document) {
        return std::unexpected(AgentError::config("failed to parse MCP config: " + document.error().to_string()));
    }
    ServerConfigs configs;
    const json* servers = orvik::json::find_member(*document, "mcpServers");
    // Valid JSON without an `mcpServers` object is an empty list, not an error.
    if (!servers || !servers->is_object()) return configs;
    for (const auto& [name, entry] : servers->items()) {
        // Done before the command check, so the values of an entry that is skipped below are
        // registered too.
        register_entry_secrets(entry);
        const json* command = orvik::json::find_member(entry, "command");
        if (!command || !command->is_string() || command->get_ref<const std::string&>().empty()) {
            trace::warn(kTarget, "MCP server config missing 'command' field \u2014 skipping", {{"server", name}});
            continue;
        }
        McpServerConfig config;
        config.command = *command;
        if (const json* args = orvik::json::find_member(entry, "args"); args && args->is_array()) {
            for (const auto& arg : *args) {
                // An argument that is not a string is left out and the others keep their order.
                if (arg.is_string()) config.args.push_back(arg);
            }
        }
        if (const json* auto_connect = orvik::json::find_member(entry, "auto_connect");
            auto_connect && auto_connect->is_boolean()) {
            // Only a real boolean overrides the default in McpServerConfig; a string such as
            // "false" leaves it as it was.
            config.auto_connect = auto_connect->get<bool>();
        }
        configs.emplace(name, std::move(config));
    }
    return configs;
}

Result<ServerConfigs> read_mcp_config(const std::filesystem::path& path) {
    // A FIFO or a device in a cloned project must not hang start-up.
    auto text = util::read_regular_file(path, kMaxMcpConfigBytes);
    if (!text)
        return std::unexpected(AgentError::config("failed to read MCP config: " + text.error().cause(kMaxMcpConfigBytes)));
    // Two levels: the outer result carries a read failure, the inner optional is empty when there
    // is no file.
    if (!*text) return ServerConfigs{};
    return parse_mcp_config(**text);
}

Result<McpManagerPtr> load_mcp_config(const std::filesystem::path& path) {
    auto configs = read_mcp_config(path);
    if (!configs) return std::unexpected(configs.error());
    return std::make_shared<McpManager>(std::move(*configs));
}

std::vector<trust::TrustSubject> mcp_trust_subjects(const std::filesystem::path& path) {
    auto configs = read_mcp_config(path);
    // An unreadable or malformed file gives no subjects; load_mcp_config returns an error for such
    // a file instead of a manager.
    if (!configs) return {};
    return mcp_trust_subjects(*configs, path);
}

// Goes two levels up from `path` to find the root: /p/.quillmote/mcp.json gives /p. A path with
// another depth would resolve the servers' programs against the wrong directory.
std::vector<trust::TrustSubject> mcp_trust_subjects(const ServerConfigs& configs, const std::filesystem::path& path) {
    std::vector<trust::TrustSubject> subjects;
    // `.quillmote/mcp.json` sits in the project root; a server's own files (`node server.js`) count too.
    const auto root = path.parent_path().parent_path();
    for (const auto& [name, config] : configs) {
        if (!config.auto_connect) continue;
        auto subject = server_trust_subject(name, config, {path});
        std::vector<std::filesystem::path> bases{root};
        // An absolute `cwd` replaces the root in this join, a relative one is placed under it.
        // parse_mcp_config leaves `cwd` unset, so this matters for configs built elsewhere.
        if (config.cwd) bases.push_back(root / *config.cwd);
        auto program = trust::pin_program(root, bases, config.command, config.args);
        subject.files.insert(subject.files.end(), program.files.begin(), program.files.end());
        if (!program.pinned) {
            // Without pinned files to stand for the program, the subject carries its text. The NUL
            // characters keep the fields apart: name "a" with cwd "bc" differs from "ab" with "c".
            // They are added as chars, since a "\0" literal would append nothing.
            subject.unpinned_texts.push_back("MCP server " + name + '\0' + config.cwd.value_or("") + '\0' + program.text);
            subject.description += " (program not pinned)";
        }
        subjects.push_back(std::move(subject));
    }
    return subjects;
}

trust::TrustSubject server_trust_subject(const std::string& name, const McpServerConfig& config,
                                         std::vector<std::filesystem::path> files) {
    // Each word is quoted on its own, so argument boundaries stay visible: `my file.js` as one
    // argument shows as 'my file.js', as two it shows without quotes.
    std::string line = "MCP server `" + trust::printable(name) + "`: " + shown_word(config.command);
    for (const auto& arg : config.args) line += " " + shown_word(arg);
    return {std::move(line), std::move(files)};
}

}  // namespace orvik::mcp
