// Every environment and header map a plugin or an MCP server list carries: a
// value whose name says secret is masked on every later line from the moment
// it is read, used or not.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "json/strict_reader.hpp"
#include "mcp/manager.hpp"
#include "plugins/command_tool.hpp"
#include "plugins/manifest.hpp"
#include "sanitize/sanitize.hpp"

namespace orvik::plugin {
namespace {

using nlohmann::json;

// Each reader takes the map ({"NAME": "value"}) the way its file holds it.
using Reader = std::function<void(const json& map)>;

// ASSERT_* needs a function returning void, and on failure it leaves only this helper, not the
// test that called it.
void read_manifest(const json& document) { ASSERT_TRUE(parse_plugin_manifest(document.dump())); }

const Reader kManifestMcpEnv = [](const json& env) {
    read_manifest({{"name", "p"}, {"mcpServers", {{"s", {{"command", "srv"}, {"env", env}}}}}});
};
// `headers` is not a key the manifest's server record reads, so the map must be registered
// although nothing of it reaches the result.
const Reader kManifestMcpHeaders = [](const json& headers) {
    read_manifest({{"name", "p"}, {"mcpServers", {{"s", {{"command", "srv"}, {"headers", headers}}}}}});
};
// `extensionToLanguage` is required; an empty map satisfies it.
const Reader kManifestLspEnv = [](const json& env) {
    read_manifest(
        {{"name", "p"},
         {"lspServers", {{"l", {{"command", "lsp"}, {"extensionToLanguage", json::object()}, {"env", env}}}}}});
};
// The server map is the whole document here, hence the empty pointer.
const Reader kPluginMcpFileEnv = [](const json& env) {
    auto document = orvik::json::parse_located(json{{"s", {{"command", "srv"}, {"env", env}}}}.dump());
    ASSERT_TRUE(document);
    ASSERT_TRUE(decode_mcp_server_map(*document, ""));
};
// The other members are there because the spec is refused without them, which would fail the
// assertion before the map mattered.
const Reader kToolSpecEnv = [](const json& env) {
    const json spec{
        {"name", "t"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}, {"command", "run"}, {"env", env}};
    ASSERT_TRUE(parse_tool_spec(spec.dump()));
};
const Reader kProjectMcpEnv = [](const json& env) {
    ASSERT_TRUE(mcp::parse_mcp_config(json{{"mcpServers", {{"s", {{"command", "srv"}, {"env", env}}}}}}.dump()));
};
const Reader kProjectMcpHeaders = [](const json& headers) {
    ASSERT_TRUE(
        mcp::parse_mcp_config(json{{"mcpServers", {{"s", {{"command", "srv"}, {"headers", headers}}}}}}.dump()));
};
// An entry skipped for its missing command was still read.
const Reader kProjectMcpSkippedEntry = [](const json& env) {
    ASSERT_TRUE(mcp::parse_mcp_config(json{{"mcpServers", {{"s", {{"env", env}}}}}}.dump()));
};

TEST(ConfiguredSecrets, EveryEnvAndHeaderMapRegistersTheValuesItsNamesCallSecret) {
    // What is registered stays registered for later rows, so each row has a value of its own; a
    // shared one could be masked because of an earlier row. The unmasked rows show the two limits:
    // a value may be too short whatever its name, as the 7 characters of "cs-7chr" or the 6 after
    // "Bearer " in "Bearer cs-6ch", or its name may not say secret, as with PATH, NODE_ENV and
    // LOG_LEVEL.
    const struct {
        const char* kind;
        const Reader& read;
        const char* name;
        const char* value;
        // What a later line may quote: the value, or the credentials of "Bearer X".
        const char* quoted;
        bool masked;
    } cases[] = {
        {"manifest MCP env", kManifestMcpEnv, "API_TOKEN", "cs-mcp-env-Hq4zVw9", "cs-mcp-env-Hq4zVw9", true},
        {"manifest MCP header", kManifestMcpHeaders, "Authorization", "Bearer cs-mcp-hdr-Rt6yPb2", "cs-mcp-hdr-Rt6yPb2",
         true},
        {"manifest LSP env", kManifestLspEnv, "LSP_PASSWORD", "cs-lsp-env-Kd3nXs7", "cs-lsp-env-Kd3nXs7", true},
        {"plugin MCP file env", kPluginMcpFileEnv, "clientSecret", "cs-file-env-Ub8mLc1", "cs-file-env-Ub8mLc1", true},
        {"tool spec env", kToolSpecEnv, "SERVICE_API_KEY", "cs-tool-env-Wf5jQa4", "cs-tool-env-Wf5jQa4", true},
        {"tool spec env, short", kToolSpecEnv, "API_TOKEN", "cs-7chr", "cs-7chr", false},
        {"tool spec env, PATH", kToolSpecEnv, "PATH", "/opt/cs-tool-bin", "/opt/cs-tool-bin", false},
        {"project MCP env", kProjectMcpEnv, "GITLAB_TOKEN", "cs-proj-env-Ne2gTr6", "cs-proj-env-Ne2gTr6", true},
        {"project MCP env, NODE_ENV", kProjectMcpEnv, "NODE_ENV", "cs-production", "cs-production", false},
        {"project MCP env, LOG_LEVEL", kProjectMcpEnv, "LOG_LEVEL", "cs-debug-level", "cs-debug-level", false},
        {"project MCP header", kProjectMcpHeaders, "X-Api-Key", "cs-proj-hdr-Zo9cMe3", "cs-proj-hdr-Zo9cMe3", true},
        {"project MCP bearer", kProjectMcpHeaders, "Authorization", "Bearer cs-proj-brr-Jy1kFh8", "cs-proj-brr-Jy1kFh8",
         true},
        {"project MCP bearer, short", kProjectMcpHeaders, "Authorization", "Bearer cs-6ch", "cs-6ch", false},
        {"project MCP skipped entry", kProjectMcpSkippedEntry, "DB_PASSWORD", "cs-skip-env-Pv7sDi5",
         "cs-skip-env-Pv7sDi5", true},
    };
    for (const auto& c : cases) {
        c.read(json{{c.name, c.value}});
        // The line quotes the value without the name it was configured under, so masking has to
        // recognise the value itself and cannot lean on a NAME=value form.
        const std::string line = std::string("[tool srv failed] rejected ") + c.quoted + " for s";
        // The comparison works both ways: a masked row must lose the text, and an unmasked one
        // must keep it, which catches masking that goes too far.
        EXPECT_EQ(sanitize::mask_configured_keys(line).find(c.quoted) == std::string::npos, c.masked) << c.kind;
        const auto roots = sanitize::RedactionRoots::for_context("/w/p", {});
        // The full sanitiser is held only to hiding registered values; for unmasked rows nothing
        // is claimed about what it does to the line.
        if (c.masked) {
            EXPECT_EQ(sanitize::sanitize_text(line, roots).find(c.quoted), std::string::npos) << c.kind;
        }
    }
}

}  // namespace
}  // namespace orvik::plugin
