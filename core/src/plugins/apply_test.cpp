// Applying plugins beyond tools and hooks: MCP servers, the LSP and output-style notices, prompt sections, counting.
#include "plugins/apply.hpp"

#include <gtest/gtest.h>

#include "plugins/mcp_servers.hpp"
#include "support/temp_dir.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::plugin {
namespace {

namespace fs = std::filesystem;

// One project's plugin area with an applied result.
struct Applied {
    // Declared before `plugins`, whose initializer calls dir.path(): members are initialized in
    // declaration order, so swapping the two would read a directory not yet constructed.
    test::TempDir dir{"apply"};
    fs::path plugins = dir.path() / ".orvik/plugins";
    tool::ToolRegistry tools;
    hooks::HookRegistry hooks;
    skills::SkillRegistry skills;
    mcp::McpManager mcp;
    prompt::PromptAssembly sections;
    // Replaced by each call of apply, so it holds the errors of the last run only.
    std::vector<PluginError> errors;

    // Writes the manifest to installed/<id>/plugin.json and returns that folder, so that a test
    // can add component files beside it. Call it before apply, which does the discovery.
    fs::path plugin(std::string_view id, std::string_view manifest) const {
        const auto root = plugins / "installed" / id;
        dir.write(root / "plugin.json", manifest);
        return root;
    }
    // Enables the given ids and applies everything.
    std::shared_ptr<PluginRegistry> apply(std::string_view states) {
        dir.write(plugins / "plugin_state.json", states);
        auto registry = std::make_shared<PluginRegistry>(plugins);
        // Discovery fills the registry before the state file is read into it. The checks are
        // EXPECT and not ASSERT because ASSERT returns without a value, which does not compile in
        // a function that returns one.
        EXPECT_TRUE(discover_installed_plugins(*registry));
        EXPECT_TRUE(load_plugin_state(*registry));
        // The targets are the fixture's own members, which is why a test can look into a.mcp,
        // a.skills and a.sections after the call.
        errors = apply_plugins(*registry, {tools, hooks, skills, mcp, sections});
        return registry;
    }
    // Gives the texts in the order of `errors`; tests compare the whole vector, so an unexpected
    // extra error fails them too.
    std::vector<std::string> error_texts() const {
        std::vector<std::string> out;
        for (const auto& e : errors) out.push_back(e.display());
        return out;
    }
};

TEST(PluginApplyComponents, ServersNoticesSectionsAndCounts) {
    Applied a;
    // Made before apply so that the records traced while applying are there to be counted.
    trace::CaptureSink sink;
    const auto p = a.plugin("p@m", R"({"name":"p",
        "mcpServers":{"everything":{"command":"npx","args":["${PLUGIN_ROOT}/x"],"autoConnect":false}},
        "lspServers":"lsp.json",
        "outputStyles":["styles/terse.md","styles/gone.md"],
        "promptSections":["prompts/rules.md","prompts/missing.md","prompts/.profile","prompts/rules.final.md"]})");
    // styles/gone.md is declared but never written; together with prompts/missing.md it makes the
    // two components that do not load.
    a.dir.write(p / "styles/terse.md", "");
    // The placeholder stands here twice, so replacing only its first occurrence would fail the
    // comparison below.
    a.dir.write(p / "prompts/rules.md", "Scripts live in ${PLUGIN_ROOT}/bin; ${PLUGIN_ROOT}.");
    a.dir.write(p / "prompts/.profile", "profile");
    a.dir.write(p / "prompts/rules.final.md", "final");
    // Here the LSP servers are an inline object, while p@m names a file. Both forms raise the
    // notice, hence the count of 2 further down.
    a.plugin("lsp@m", R"({"name":"lsp","lspServers":{"rs":{"command":"ra","extensionToLanguage":{".rs":"rust"}}}})");
    // Enabled but declaring no component: it must add no error, and the expected list indeed names
    // p@m alone.
    a.plugin("none@m", R"({"name":"none"})");
    // Installed, with a section file that exists, but absent from the state given to apply. Its
    // text "never" must not turn up among the rendered sections.
    a.plugin("off@m", R"({"name":"off","promptSections":["prompts/rules.md"]})");
    a.dir.write(a.plugins / "installed/off@m/prompts/rules.md", "never");
    a.apply(R"({"plugins":{"p@m":"enabled","lsp@m":"enabled","none@m":"enabled"}})");

    // mcp 1 + lsp 1 + styles 2 + sections 4 declared; the missing style and section did not load.
    EXPECT_EQ(a.error_texts(), std::vector<std::string>{"plugin 'p@m' is degraded \u2014 6/8 components loaded"});
    // Servers are registered as plugin__<plugin>__<server>, which keeps equal server names of two
    // plugins apart.
    EXPECT_EQ(a.mcp.server_names(), std::vector<std::string>{"plugin__p__everything"});
    // Follows from "autoConnect":false in the manifest: the server is known to the manager without
    // npx being started.
    EXPECT_FALSE(a.mcp.is_connected("plugin__p__everything"));
    EXPECT_EQ(sink.count("plugin declares LSP servers \u2014 LSP integration not yet wired into the agent runtime"), 2u);
    const auto available = sink.find("plugin output style available (not yet wired into the agent runtime)");
    ASSERT_TRUE(available);
    EXPECT_EQ(*available->field("style"), "styles/terse.md");
    // A missing style is warned about, while a missing prompt section leaves no such trace; both
    // still lower the loaded count.
    const auto missing = sink.find("plugin output style file not found", trace::Level::Warn);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing->field("style"), "styles/gone.md");
    EXPECT_EQ(sink.count("failed to read plugin prompt section"), 0u) << "a missing file is skipped silently";

    const std::vector<provider::RenderedSection> expected = {
        {"plugin_p_rules", "Scripts live in " + p.string() + "/bin; " + p.string() + "."},
        {"plugin_p_.profile", "profile"},
        {"plugin_p_rules.final", "final"},
    };
    EXPECT_EQ(a.sections.render(), expected);
}

// a/rules.md and b/rules.md both yield the name plugin_p_rules. Neither may replace the other, and
// of the five declared sections these are the two that load.
TEST(PluginApplyComponents, SectionsThatShareANameKeepTheirOwnText) {
    Applied a;
    trace::CaptureSink sink;
    const auto p = a.plugin("p@m", R"({"name":"p",
        "promptSections":["a/rules.md","b/rules.md","bad.md","link.md","../../outside.md"]})");
    a.dir.write(p / "a/rules.md", "first");
    a.dir.write(p / "b/rules.md", "second");
    // The byte 0xff never occurs in UTF-8, so the file can be read but not decoded.
    a.dir.write(p / "bad.md", "\xff\xfe");
    // The plugin lives in plugins/installed/p@m, so "../../outside.md" leads exactly to this file.
    // It exists and is readable, which leaves its place as the reason for skipping it.
    a.dir.write(a.plugins / "outside.md", "secret");
    // By name the link lies inside the plugin and only its target is outside, so a check of the
    // written path alone would let it through.
    fs::create_symlink(a.plugins / "outside.md", p / "link.md");
    a.apply(R"({"plugins":{"p@m":"enabled"}})");
    EXPECT_EQ(a.sections.render(), (std::vector<provider::RenderedSection>{{"plugin_p_rules", "first"},
                                                                           {"plugin_p_rules", "second"}}));
    EXPECT_EQ(a.error_texts(), std::vector<std::string>{"plugin 'p@m' is degraded \u2014 2/5 components loaded"});
    const auto unreadable = sink.find("failed to read plugin prompt section");
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(*unreadable->field("error"), "stream did not contain valid UTF-8");
    // One for link.md and one for ../../outside.md; bad.md lies inside the plugin and fails later,
    // at decoding.
    EXPECT_EQ(sink.count("plugin component path escapes the plugin directory \u2014 skipping"), 2u);
}

// A section goes into every system prompt: past the skill file cap it is cut, on a
// character boundary, with a note saying so; at the cap it is whole.
TEST(PluginApplyComponents, ASectionOverOneMebibyteIsCutWithANote) {
    Applied a;
    const auto p = a.plugin("p@m", R"({"name":"p","promptSections":["big.md","exact.md"]})");
    const std::size_t cap = std::size_t(1) << 20;
    // The two bytes of the accented letter sit at offsets cap-1 and cap, so a cut after exactly
    // cap bytes would split it. The cut has to step back to cap-1.
    a.dir.write(p / "big.md", std::string(cap - 1, 'a') + "\u00e9" + std::string(3 << 20, 'b'));
    a.dir.write(p / "exact.md", std::string(cap, 'c'));
    a.apply(R"({"plugins":{"p@m":"enabled"}})");
    const auto rendered = a.sections.render();
    ASSERT_EQ(rendered.size(), 2u);
    // 1048575 bytes are kept, yet the note names the cap of 1048576 and not the length that was
    // kept.
    EXPECT_EQ(rendered[0].text, std::string(cap - 1, 'a') + "\n<truncated prompt section after 1048576 bytes>");
    // Exactly cap bytes pass without a note: only a longer file is cut.
    EXPECT_EQ(rendered[1].text, std::string(cap, 'c'));
    // A cut section still counts as loaded, so the plugin is not reported as degraded.
    EXPECT_TRUE(a.errors.empty());
}

// Builds a skill file that is all front matter. The values go in unquoted, so pass plain one-line
// text.
std::string skill_file(std::string_view name, std::string_view description) {
    return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\nprompt: p\n---\n";
}

TEST(PluginApplyComponents, SkillsFromDirectoriesAndFilesLaterPluginsWin) {
    Applied a;
    trace::CaptureSink sink;
    const auto p = a.plugin("a@m", R"({"name":"a",
        "skills":["skills","empty","one.md","UPPER.MD","missing","bad.md","../../outside"]})");
    a.dir.write(p / "skills/shared.md", skill_file("shared", "from a"));
    a.dir.write(p / "skills/own.md", skill_file("own", "only a"));
    // A well-formed skill, so that it would show up in the registry if the link to it were
    // followed.
    a.dir.write(a.plugins / "stolen.md", skill_file("stolen", "outside the plugin"));
    // The manifest names only the folder "skills", so this link is met while its files are gone
    // through: the path check has to cover each file found, not just the manifest entry.
    fs::create_symlink(a.plugins / "stolen.md", p / "skills/stolen.md");
    fs::create_directories(p / "empty");
    a.dir.write(p / "one.md", skill_file("one", "a single file"));
    // The content is valid, so only the name can be why it is ignored: the .md extension is
    // matched with its case.
    a.dir.write(p / "UPPER.MD", skill_file("upper", "ignored"));
    a.dir.write(p / "bad.md", "no front matter");
    a.dir.write(a.plugins / "outside/x.md", skill_file("x", "outside"));
    // Both plugins define "shared". a@m is applied first and b@m second, so the definition from b
    // replaces the earlier one.
    const auto q = a.plugin("b@m", R"({"name":"b","skills":["s"]})");
    a.dir.write(q / "s/shared.md", skill_file("shared", "from b"));
    a.apply(R"({"plugins":{"a@m":"enabled","b@m":"enabled"}})");

    EXPECT_EQ(a.error_texts(), std::vector<std::string>{"plugin 'a@m' is degraded \u2014 3/7 components loaded"});
    std::vector<std::string> names;
    for (const auto& [name, skill] : a.skills.skills()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"one", "own", "shared"}));
    EXPECT_EQ(a.skills.find("shared")->description, "from b") << "plugins apply in id order";
    // The source is the two halves of the id b@m, and it changes hands together with the
    // definition.
    EXPECT_EQ(a.skills.find("shared")->source, (skills::SkillSource{"b", "m"}));
    EXPECT_EQ(a.skills.find("one")->source, (skills::SkillSource{"a", "m"}));
    const auto unparsable = sink.find("failed to parse plugin skill file", trace::Level::Warn);
    ASSERT_TRUE(unparsable);
    EXPECT_EQ(*unparsable->field("path"), (p / "bad.md").string());
    EXPECT_EQ(sink.count("plugin component path escapes the plugin directory \u2014 skipping"), 2u)
        << "the linked skill file and the outside directory";
}

TEST(PluginMcpServers, FileFormsAndFailures) {
    test::TempDir dir{"plugin-mcp"};
    const auto root = dir.path();
    dir.write(root / "direct.json", R"({"s":{"command":"node","args":["a b"],"env":{"K":"${PLUGIN_ROOT}"},"timeoutMs":5}})");
    dir.write(root / "wrapped.json", R"({"mcpServers":{"s":{"command":"node","args":["a b"],"env":{"K":"${PLUGIN_ROOT}"},"timeoutMs":5}}})");
    dir.write(root / "array.json", R"([{"command":"node"}])");
    dir.write(root / "broken.json", R"({"s":)");
    dir.write(root / "untyped.json", R"({"s":{"command":5}})");
    // What the file leaves out takes its default: no cwd, and auto_connect true. The placeholder
    // in env is still unexpanded at this stage.
    const mcp::McpServerConfig expected{.command = "node", .args = {"a b"}, .cwd = std::nullopt, .timeout_ms = 5,
                                        .env = {{"K", "${PLUGIN_ROOT}"}}, .auto_connect = true};
    // The server map may stand alone or under "mcpServers"; both must decode to the same
    // configuration.
    for (const char* file : {"direct.json", "wrapped.json"}) {
        auto configs = plugin_mcp_server_configs(McpServersConfig{std::string(file)}, root, "p");
        ASSERT_TRUE(configs) << file << ": " << configs.error().display();
        EXPECT_EQ(*configs, (mcp::ServerConfigs{{"plugin__p__s", expected}})) << file;
    }
    const auto abs = (root / "direct.json").string();
    EXPECT_EQ(plugin_mcp_server_configs(McpServersConfig{abs}, "/elsewhere", "p")->size(), 1u)
        << "an absolute path stands for itself";

    // array.json and untyped.json are valid JSON of the wrong shape and fail in decoding,
    // broken.json fails in parsing, and none.json is never written. Only the start of a message is
    // compared, since the parser's own text follows for broken.json.
    const struct {
        const char* file;
        std::string message;
    } failures[] = {
        {"array.json", "JSON error: failed to decode plugin MCP servers: invalid type: sequence, expected a map"},
        {"untyped.json", "JSON error: failed to decode plugin MCP servers: invalid type: integer `5`, expected a string"},
        {"broken.json", "JSON error: failed to parse plugin MCP config " + (root / "broken.json").string() + ": "},
        {"none.json", "I/O error: failed to read plugin MCP config " + (root / "none.json").string() +
                          ": No such file or directory"},
    };
    for (const auto& f : failures) {
        // A fresh manager for each case, so that a server registered by one failure could not be
        // blamed on another.
        mcp::McpManager manager;
        auto loaded = load_plugin_mcp_config(manager, McpServersConfig{std::string(f.file)}, root, "p");
        ASSERT_FALSE(loaded) << f.file;
        EXPECT_TRUE(loaded.error().display().starts_with(f.message)) << loaded.error().display();
        EXPECT_TRUE(manager.server_names().empty());
    }
}

TEST(PluginApplyComponents, McpServerFailuresAreWarnedAndCounted) {
    Applied a;
    trace::CaptureSink sink;
    const auto p = a.plugin("p@m", R"({"name":"p","mcpServers":"servers.json"})");
    a.dir.write(p / "servers.json", "[]");
    // This path leaves the plugin folder and is refused by the path check, whereas the file of p@m
    // is found but holds an array.
    a.plugin("q@m", R"({"name":"q","mcpServers":"../../elsewhere.json"})");
    a.dir.write(a.plugins / "elsewhere.json", R"({"s":{"command":"evil"}})");
    a.apply(R"({"plugins":{"p@m":"enabled","q@m":"enabled"}})");
    // A failed "mcpServers" entry counts as one declared component with none loaded, and the
    // failure of p@m does not keep q@m from being handled.
    EXPECT_EQ(a.error_texts(), (std::vector<std::string>{"plugin 'p@m' is degraded \u2014 0/1 components loaded",
                                                         "plugin 'q@m' is degraded \u2014 0/1 components loaded"}));
    EXPECT_TRUE(a.mcp.server_names().empty());
    const auto failed = sink.find("failed to register plugin MCP servers", trace::Level::Warn);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed->field("plugin"), "p");
    EXPECT_EQ(sink.count("plugin component path escapes the plugin directory \u2014 skipping"), 1u);
}

}  // namespace
}  // namespace orvik::plugin
