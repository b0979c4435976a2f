// A plugin with a skill, an agent, a prompt section, an MCP server (the pinned everything server) and tools, behind
// `orvik serve`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "support/prerequisites.hpp"
#include "support/source_dir.hpp"

namespace {

using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;
namespace fs = std::filesystem;

// Drives one plugin through a whole conversation and then reads the recorded model requests to see
// how each of its parts reached the model. The plugin is written to disk, six replies are queued,
// and the daemon is given one prompt and two approvals. Requests 0 to 3 and 5 come from the parent
// and request 4 from the sub-agent, so the checks depend on the order of the queue. The MCP server
// is a node script under tests/peers, named by this path in the manifest.
const fs::path kEverything =
    orvik::test::source_dir() / "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Kept relative because it is used both for writing below the project and for building the
// expected root: `/` with an absolute right side would drop the left one.
const fs::path kPlugin = ".orvik/plugins/installed/p@m";

void write_plugin(const Project& project) {
    // nlohmann turns a braced list into an object when each element is a pair that starts with a
    // string, and into an array otherwise. So `{"skills"}` and the `args` list become arrays,
    // while `mcpServers` becomes an object with the key `everything`.
    const nlohmann::json manifest = {
        {"name", "p"},
        {"skills", {"skills"}},
        {"agents", {"agents"}},
        {"promptSections", {"prompts/rules.md"}},
        {"mcpServers", {{"everything", {{"command", "node"}, {"args", {kEverything.string(), "stdio"}}}}}},
    };
    project.dir.write(kPlugin / "plugin.json", manifest.dump());
    project.dir.write(kPlugin / "skills/review.md", R"(---
name: review
description: Review a file for bugs
whenToUse: a change needs review
prompt: Review {{args}} carefully
---
Check every error path.
)");
    project.dir.write(kPlugin / "agents/reviewer.md", R"(---
name: reviewer
description: Reviews changes
tools: [Read]
---
You are the plugin's reviewer. Name every unchecked error.
)");
    project.dir.write(kPlugin / "prompts/rules.md", "Plugin rules: helpers live in ${PLUGIN_ROOT}/bin.");
    // Cut off in the middle of the object, so it does not parse. The test expects `ok` to be
    // offered all the same and `broken` to be absent.
    project.dir.write(kPlugin / "tools/broken.json", R"({"name":"broken",)");
    project.dir.write(kPlugin / "tools/ok.json", R"({"name":"ok","description":"Says ok",
        "inputSchema":{"type":"object"},"command":"${PLUGIN_ROOT}/ok.sh"})");
    const auto script = project.dir.write(kPlugin / "ok.sh", "#!/bin/sh\ncat >/dev/null; echo '{\"ok\":\"plugin tool ran\"}'\n");
    fs::permissions(script, fs::perms::owner_all);
    project.dir.write(".orvik/plugins/plugin_state.json", R"({"plugins":{"p@m":"enabled"}})");
}

// Returns the names in the order the request lists them. The request is const, so `[]` on a
// missing key is undefined rather than null: pass a body that has `tools`, each with
// `function.name`.
std::vector<std::string> tool_names(const nlohmann::json& request) {
    std::vector<std::string> names;
    for (const auto& tool : request["tools"]) names.push_back(tool["function"]["name"]);
    return names;
}

TEST(PluginsSkillsServe, SkillAgentSectionServerAndToolsOfOnePlugin) {
    ORVIK_NEEDS(fs::exists(kEverything), "tests/peers");
    LoopbackServer server;
    Project project;
    project.use_server(server);
    project.env["ORVIK_TRUST_PROJECT"] = "1";
    write_plugin(project);
    // Parent and child draw from the same queue. Once `c4` delegates, the next request is the
    // child's, so its verdict is queued fifth and the parent's closing text sixth.
    server.enqueue(orvik::e2e::reply_tool_call("c1", "Skill", R"({"skill":"review","args":"main.rs"})"));
    server.enqueue(orvik::e2e::reply_tool_call("c2", "mcp__plugin__p__everything__echo", R"({"message":"from the plugin"})"));
    server.enqueue(orvik::e2e::reply_tool_call("c3", "plugin__p__ok", "{}"));
    // The agent is addressed as `p:reviewer`, the plugin's name before the name in the agent
    // file's front matter.
    server.enqueue(orvik::e2e::reply_tool_call(
        "c4", "subagent", R"({"description":"review main","prompt":"Review main.rs","subagent_type":"p:reviewer"})"));
    server.enqueue(orvik::e2e::reply_text("Child verdict: main.rs ignores a read error."));
    server.enqueue(orvik::e2e::reply_text("Reviewed."));

    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"please review main.rs"})"
                "\n");
    // The Skill tool needs no approval; the server's tool and the plugin tool do.
    for (const char* reason : {"MCP tool 'echo' from server 'plugin__p__everything'", "plugin tool requires approval"}) {
        // The reasons are listed in the order the calls are queued, `c2` and then `c3`. Each
        // question has to be answered before the next call can raise its own.
        auto lines = daemon.lines_until("_approval_required", std::chrono::seconds(60));
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(reason), std::string::npos) << lines.back();
        daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                    "\n");
    }
    auto lines = daemon.lines_until(R"("type":"_done")", std::chrono::seconds(60));
    EXPECT_NE(orvik::e2e::from_end(lines, 1).find(R"("final_text":"Reviewed.")"), std::string::npos);
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    const auto first = nlohmann::json::parse(requests[0].body);
    const auto names = tool_names(first);
    for (const char* name : {"Skill", "mcp__plugin__p__everything__echo", "plugin__p__ok", "subagent"}) {
        EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
    }
    EXPECT_EQ(std::ranges::find(names, "plugin__p__broken"), names.end());

    // The expected text holds a full path, so links in the temporary folder's path are resolved
    // first; otherwise the same folder could be spelled in two ways.
    const auto root = fs::canonical(project.dir.path()) / kPlugin;
    const std::string system = first["messages"][0]["content"];
    EXPECT_NE(system.find("Plugin rules: helpers live in " + root.string() + "/bin."), std::string::npos) << system;
    EXPECT_LT(system.find("Plugin rules:"), system.find("## MCP Tools")) << "plugin sections come before the mcp one";
    // Gathers the system messages other than the first, so the skill list is found whichever of
    // them carries it.
    std::string reminders;
    for (const auto& message : first["messages"]) {
        if (message["role"] == "system" && message != first["messages"][0]) reminders += message["content"];
    }
    EXPECT_NE(reminders.find("## Recommended Skills\nUse the Skill tool only with the skills listed below; do not "
                             "guess skill names.\n\n- **review**: Review a file for bugs Use when: a change needs review"),
              std::string::npos)
        << reminders;

    // Request n carries the result of reply n - 1 as its last message, here that of `c1`. The
    // content is itself JSON text, so after one parse its line breaks are still a backslash and an
    // `n`. `{{args}}` has become `main.rs`, and the skill's body follows the prompt after a rule.
    const auto skill_result = nlohmann::json::parse(requests[1].body)["messages"].back()["content"].get<std::string>();
    EXPECT_NE(skill_result.find(R"("text":"Review main.rs carefully\n\n---\n\nCheck every error path.")"),
              std::string::npos)
        << skill_result;
    EXPECT_NE(requests[2].body.find("Echo: from the plugin"), std::string::npos) << requests[2].body;
    EXPECT_NE(requests[3].body.find("plugin tool ran"), std::string::npos) << requests[3].body;

    // The child runs on the reviewer's body with the delegated task; the parent gets the child's final text.
    const auto child = nlohmann::json::parse(requests[4].body);
    const std::string child_system = child["messages"][0]["content"];
    EXPECT_TRUE(child_system.starts_with("You are the plugin's reviewer. Name every unchecked error.")) << child_system;
    EXPECT_NE(requests[4].body.find("Review main.rs"), std::string::npos);
    // The agent file says `tools: [Read]`, so the child is offered Read but not the plugin's own
    // tool, which the parent had.
    const auto child_tools = tool_names(child);
    EXPECT_NE(std::ranges::find(child_tools, "Read"), child_tools.end());
    EXPECT_EQ(std::ranges::find(child_tools, "plugin__p__ok"), child_tools.end()) << "the agent's tools list holds";
    // Back in the parent: the last message is the result of `c4`, which holds the child's final
    // text.
    const auto delegated = nlohmann::json::parse(requests[5].body)["messages"].back()["content"].get<std::string>();
    EXPECT_NE(delegated.find("Child verdict: main.rs ignores a read error."), std::string::npos) << delegated;
}

}  // namespace
