// Plugin agent definitions: which files count, their names, sources and failures, and the folder they must stay in.
#include "plugins/agents.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "support/temp_dir.hpp"
#include "trace/capture_sink.hpp"
#include "util/syscalls.hpp"

namespace orvik::plugin {
namespace {

namespace fs = std::filesystem;

// The body becomes the agent's system prompt, so tests use it to tell which file a definition came
// from.
std::string agent(std::string_view name, std::string_view body) {
    return fmt::format("---\nname: {}\ndescription: Does {}\n---\n{}\n", name, name, body);
}

// One plugin p@m in a fresh plugin area; `{root}` in expected texts is its folder.
struct Case {
    const char* label;
    const char* agents;  // the manifest's "agents" value
    // Runs after the manifest is written and before the plugins are discovered.
    std::function<void(const test::TempDir&, const fs::path& root)> files;
    // Keys are full names such as "p:x"; the built-in agents are left out and counted separately.
    std::map<std::string, std::string> prompts;  // plugin agents and their system prompts
    // The complete list in the order reported, so an extra error fails the case too.
    std::vector<std::string> errors;
    // How many warnings about paths leaving the plugin folder must be traced.
    std::size_t escapes = 0;
    const char* state = "enabled";
    int listing_error = 0;  // made to fail the folder listing
};

std::string with_root(std::string text, const std::string& root) {
    // The search resumes after the inserted text, so a folder name that itself contained the
    // placeholder could not make this loop forever.
    for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at + root.size())) {
        text.replace(at, 6, root);
    }
    return text;
}

// Each case builds a plugin folder on disk, runs the real discovery, state loading and
// registration over it, and compares the errors, the registered agents and the skip warnings. The
// folder is new for each case, so no files carry over.
TEST(PluginAgents, PathRulesNamesAndFailures) {
    const std::vector<Case> cases = {
        {"a directory gives its .md entries in path order; the later of one name wins",
         R"(["agents"])",
         [](const auto& dir, const auto& root) {
             // b.md is written before a.md, so a result that followed creation order would leave
             // "from a" in place. Both files count as loaded although they share one name and
             // leave one registry entry; with the broken c.md that makes 2 of 3.
             dir.write(root / "agents/b.md", agent("x", "from b"));
             dir.write(root / "agents/a.md", agent("x", "from a"));
             dir.write(root / "agents/c.md", "no front matter");
             dir.write(root / "agents/d.txt", agent("txt", "never"));
             // The extension match is case-sensitive, so this file is not even counted as
             // declared.
             dir.write(root / "agents/e.MD", agent("upper", "never"));
             // The listing does not descend: "sub" is an entry without the .md extension and is
             // passed over.
             dir.write(root / "agents/sub/f.md", agent("nested", "never"));
         },
         {{"p:x", "from b"}},
         {"plugin 'p@m' failed to load components: failed to load agent {root}/agents/c.md: validation error: agent "
          "markdown missing YAML frontmatter",
          "plugin 'p@m' is degraded \u2014 2/3 components loaded"}},
        {"a file is loaded; a missing path fails to read",
         R"(["extra/r.md", "gone.md"])",
         [](const auto& dir, const auto& root) { dir.write(root / "extra/r.md", agent("reviewer", "Review it.")); },
         {{"p:reviewer", "Review it."}},
         {"plugin 'p@m' failed to load components: failed to load agent {root}/gone.md: configuration error: failed to "
          "read agent file {root}/gone.md: No such file or directory",
          "plugin 'p@m' is degraded \u2014 1/2 components loaded"}},
        {"an empty directory declares nothing",
         R"(["agents"])",
         [](const auto&, const auto& root) { fs::create_directories(root / "agents"); },
         {},
         {}},
        {"paths that leave the plugin folder are skipped",
         R"(["../outside.md", "links", "out"])",
         [](const auto& dir, const auto& root) {
             // The tally here is 4 declared: one for ../outside.md, two for the entries of links,
             // and one for the directory out. Only links/in.md loads, and the other three each
             // give a warning, hence 1/4 and 3 escapes.
             const auto outside = dir.write(root.parent_path() / "outside.md", agent("outside", "secret"));
             dir.write(root / "links/in.md", agent("in", "inside"));
             // The directory links lies inside the plugin but this entry points out of it, which
             // is why files are checked one by one as well as their directory.
             fs::create_symlink(outside, root / "links/out.md");
             // A directory link that leads outside is refused before it is listed, so outside.md
             // is not picked up a second time through it.
             fs::create_symlink(outside.parent_path(), root / "out");
         },
         {{"p:in", "inside"}},
         {"plugin 'p@m' is degraded \u2014 1/4 components loaded"},
         3},
        {"an inactive plugin brings nothing",
         R"(["agents"])",
         [](const auto& dir, const auto& root) { dir.write(root / "agents/a.md", agent("a", "body")); },
         {},
         {},
         0,
         "disabled"},
        {"an agent directory that cannot be listed loads nothing",
         R"(["agents"])",
         [](const auto& dir, const auto& root) { dir.write(root / "agents/a.md", agent("a", "body")); },
         {},
         {"plugin 'p@m' failed to load components: failed to read agent dir {root}/agents: Too many open files"},
         0,
         "enabled",
         EMFILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir("plugin-agents");
        const auto plugins = dir.path() / ".orvik/plugins";
        const auto root = plugins / "installed/p@m";
        // The doubled braces are fmt's escape for literal ones; `agents` goes in as raw JSON, so
        // it must be a valid JSON value.
        dir.write(root / "plugin.json", fmt::format(R"({{"name":"p","agents":{}}})", c.agents));
        c.files(dir, root);
        // The state file is keyed by the full id p@m, not by the bare plugin name in the manifest.
        dir.write(plugins / "plugin_state.json", fmt::format(R"({{"plugins":{{"p@m":"{}"}}}})", c.state));
        PluginRegistry registry(plugins);
        ASSERT_TRUE(discover_installed_plugins(registry));
        ASSERT_TRUE(load_plugin_state(registry));

        // Has to exist before registration runs, since the skip warnings counted at the end are
        // emitted there.
        trace::CaptureSink sink;
        auto agents = subagents::builtin_agent_registry();
        std::vector<std::string> errors;
        std::optional<util::sys::FailNext> fail;
        // Armed only after discovery and state loading, which read files of their own, so that the
        // failure lands on the directory listing.
        if (c.listing_error != 0) fail.emplace(util::sys::Call::Open, c.listing_error);
        for (const auto& error : register_plugin_agents(registry, agents)) errors.push_back(error.display());
        // Disarmed before the checks, so a failure that was not used up cannot leak into later
        // file access or the next case.
        fail.reset();

        std::vector<std::string> expected;
        for (const auto& text : c.errors) expected.push_back(with_root(text, root.string()));
        EXPECT_EQ(errors, expected);
        // The 4 are the built-in agents. Checking the total catches agents that should not have
        // been registered, which the lookups below would miss.
        EXPECT_EQ(agents.size(), 4 + c.prompts.size());
        for (const auto& [name, prompt] : c.prompts) {
            const auto* definition = agents.find(name);
            // An assertion rather than an expectation, because the pointer is dereferenced right
            // after.
            ASSERT_NE(definition, nullptr) << name;
            EXPECT_EQ(definition->system_prompt, prompt);
            const auto* source = std::get_if<subagents::AgentSource::Plugin>(&definition->source.kind);
            ASSERT_NE(source, nullptr);
            EXPECT_EQ(source->plugin, "p");
            EXPECT_TRUE(source->path.starts_with(root.string())) << source->path;
        }
        EXPECT_EQ(sink.count("plugin component path escapes the plugin directory \u2014 skipping"), c.escapes);
    }
}

// Two plugins share the name p but come from different marketplaces, so both produce "p:Explore".
// The one from p@b must win because it is registered after p@a.
TEST(PluginAgents, LaterPluginOfOneNameReplacesAndBuiltInsStay) {
    test::TempDir dir("plugin-agents");
    const auto plugins = dir.path() / ".orvik/plugins";
    for (const char* id : {"p@a", "p@b"}) {
        const auto root = plugins / "installed" / id;
        dir.write(root / "plugin.json", R"({"name":"p","agents":["agents"]})");
        // The plugin id serves as the prompt body, which lets the check below tell whose
        // definition survived.
        dir.write(root / "agents/explore.md", agent("Explore", id));
    }
    // The degraded state is deliberate: such a plugin still counts as active and still brings its
    // agents.
    dir.write(plugins / "plugin_state.json", R"({"plugins":{"p@a":"enabled","p@b":"degraded"}})");
    PluginRegistry registry(plugins);
    ASSERT_TRUE(discover_installed_plugins(registry));
    ASSERT_TRUE(load_plugin_state(registry));
    auto agents = subagents::builtin_agent_registry();
    EXPECT_TRUE(register_plugin_agents(registry, agents).empty());
    EXPECT_EQ(agents.names(),
              (std::vector<std::string>{"Explore", "Plan", "Verification", "general-purpose", "p:Explore"}));
    EXPECT_EQ(agents.find("p:Explore")->system_prompt, "p@b");
    // The built-in "Explore" has to keep its own source, which shows that the prefixed name did
    // not replace it.
    EXPECT_TRUE(std::holds_alternative<subagents::AgentSource::BuiltIn>(agents.find("Explore")->source.kind));
}

}  // namespace
}  // namespace orvik::plugin
