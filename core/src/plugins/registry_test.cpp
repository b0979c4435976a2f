// Plugin ids and errors, discovery layouts, the state file, applying tools and hooks, and the trust subjects.
#include "plugins/registry.hpp"

#include "plugins/command_hook.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "plugins/apply.hpp"
#include "support/temp_dir.hpp"
#include "trace/capture_sink.hpp"
#include "util/syscalls.hpp"

namespace orvik::plugin {
namespace {

namespace fs = std::filesystem;

// Covers the accepted and refused written forms, then one text for each kind of error, so a
// changed wording shows up here.
TEST(PluginId, ParseFormsAndTexts) {
    const struct {
        std::string_view text;
        // Blanks and slashes belong to the id: " a @ b " keeps its spaces on both sides. An empty
        // side, no '@' or a second '@' gives no id.
        std::optional<PluginId> id;
    } cases[] = {
        {"shop@tools", PluginId{"shop", "tools"}}, {" a @ b ", PluginId{" a ", " b "}}, {"a/b.c@x y", PluginId{"a/b.c", "x y"}},
        {"@tools", std::nullopt}, {"shop@", std::nullopt}, {"shop", std::nullopt}, {"a@b@c", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PluginId::parse(c.text), c.id) << c.text;
    const PluginId id{"shop", "tools"};
    EXPECT_EQ(id.debug(), R"(PluginId { name: "shop", marketplace: "tools" })");
    EXPECT_EQ((PluginError{PluginError::Degraded{id, 3, 5}}.display()),
              "plugin 'shop@tools' is degraded \u2014 3/5 components loaded");
    EXPECT_EQ((PluginError{PluginError::ManifestValidation{{"name must not be empty"}}}.display()),
              R"(manifest validation failed: ["name must not be empty"])");
    EXPECT_EQ((PluginError{PluginError::ManifestParse{"/p/plugin.json", "invalid JSON: x"}}.display()),
              "manifest parse error in /p/plugin.json: invalid JSON: x");
    EXPECT_EQ((PluginError{PluginError::Io{"boom"}}.display()), "I/O error: boom");
    EXPECT_EQ((PluginError{PluginError::Json{"bad"}}.display()), "JSON error: bad");
    EXPECT_EQ((PluginError{PluginError::ComponentLoadFailed{id, "d"}}.display()),
              "plugin 'shop@tools' failed to load components: d");
}

// A project in a temporary folder with the plugin layout inside it. The members are initialised in
// the order they are declared, so dir has to stay above plugins, which is built from its path.
// Nothing is written at first, so a fresh Area is a project without a plugins folder.
struct Area {
    test::TempDir dir{"plugins"};
    fs::path plugins = dir.path() / ".orvik/plugins";
    // Writes the manifest and returns the plugin's root, so that a case can put further files
    // beside it.
    fs::path plugin(std::string_view name, std::string_view manifest) const {
        const auto root = plugins / "installed" / name;
        dir.write(root / "plugin.json", manifest);
        return root;
    }
    void state(std::string_view text) const { dir.write(plugins / "plugin_state.json", text); }
};

// One scan over folders that differ in name, manifest and content, followed by the ways in which
// the scan itself can fail or find nothing.
TEST(PluginDiscovery, LayoutsAndIds) {
    Area area;
    trace::CaptureSink sink;
    // a.json is named by the manifest and also lies in tools/, so it must come out once, in sorted
    // order before b.json.
    area.plugin("linter@acme", R"({"name":"linter","tools":["tools/a.json"]})");
    area.dir.write(area.plugins / "installed/linter@acme/tools/b.json", "{}");
    area.dir.write(area.plugins / "installed/linter@acme/tools/a.json", "{}");
    // This file and the next one must not become tool specs: one has another extension, the other
    // has it in capitals.
    area.dir.write(area.plugins / "installed/linter@acme/tools/notes.txt", "");
    area.dir.write(area.plugins / "installed/linter@acme/tools/Upper.JSON", "{}");
    // The folder has no '@' in its name, so the id takes the manifest's name and becomes
    // lint@unknown, not linter@unknown.
    area.plugin("linter", R"({"name":"lint"})");
    // Two '@' in the folder name are no id either, so this one becomes abc@unknown. Its absolute
    // agents entry shows that joining to the root leaves such a path as it is.
    area.plugin("a@b@c", R"({"name":"abc","skills":["s"],"agents":["/abs/agents"]})");
    area.plugin("empty@x", R"({"name":""})");
    // The object is complete, but more text follows it. The x is the 14th character, which is the
    // column the expected message names.
    area.plugin("trailing@x", R"({"name":"t"} x)");
    // A folder without a manifest and a plain file beside the plugins are both passed over without
    // a warning, which is why only two warnings are expected below.
    area.dir.write(area.plugins / "installed/no-manifest@x/readme", "");
    area.dir.write(area.plugins / "installed/file@x", "not a directory");

    PluginRegistry registry(area.plugins);
    auto ids = discover_installed_plugins(registry);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<PluginId>{{"abc", "unknown"}, {"lint", "unknown"}, {"linter", "acme"}}))
        << "directory name order: a@b@c, linter, linter@acme";
    const auto& linter = registry.entries().at({"linter", "acme"});
    // Discovery alone activates nothing; that takes the state file, which this case never loads.
    EXPECT_EQ(linter.state, PluginState::Disabled);
    const auto root = area.plugins / "installed/linter@acme";
    EXPECT_EQ(linter.plugin.tool_spec_files, (std::vector<fs::path>{root / "tools/a.json", root / "tools/b.json"}));
    EXPECT_EQ(registry.entries().at({"lint", "unknown"}).plugin.root, area.plugins / "installed/linter");
    const auto& abc = registry.entries().at({"abc", "unknown"}).plugin;
    EXPECT_EQ(abc.skill_paths, std::vector<fs::path>{area.plugins / "installed/a@b@c/s"});
    EXPECT_EQ(abc.agent_paths, std::vector<fs::path>{"/abs/agents"});

    std::map<std::string, std::string> warned;
    for (const auto& event : sink.events()) {
        // Other events are ignored, and the warnings are keyed by folder name because the order in
        // which they come does not matter here.
        if (event.message == "failed to load plugin from installed directory")
            warned[fs::path(event.field("dir")->get<std::string>()).filename()] = *event.field("error");
    }
    EXPECT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned["empty@x"], R"(manifest validation failed: ["name must not be empty"])");
    EXPECT_EQ(warned["trailing@x"], "manifest parse error in " + (area.plugins / "installed/trailing@x/plugin.json").string() +
                                        ": invalid JSON: trailing characters at line 1 column 14");

    // An `installed` that is a file cannot be listed.
    Area broken;
    broken.dir.write(broken.plugins / "installed", "file");
    PluginRegistry none(broken.plugins);
    auto failed = discover_installed_plugins(none);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "I/O error: Not a directory");
    {
        // This folder was listed without trouble above, so the error can only come from the
        // failing open. It must be reported, not taken for a project without plugins.
        util::sys::FailNext fail(util::sys::Call::Open, EMFILE);
        auto unlisted = discover_installed_plugins(registry);
        ASSERT_FALSE(unlisted);
        EXPECT_EQ(unlisted.error().display(), "I/O error: Too many open files");
    }
    // A plugins directory that does not exist gives an empty list and no error.
    PluginRegistry missing(broken.dir.path() / "nothing");
    EXPECT_TRUE(discover_installed_plugins(missing)->empty());
}

TEST(PluginState, TheStateFileSetsStates) {
    Area area;
    // All five manifests carry the same name, yet they stay five entries, since the ids come from
    // the folder names.
    for (const char* name : {"a@m", "b@m", "c@m", "d@m", "e@m"}) area.plugin(name, R"({"name":"x"})");
    // Each call discovers into a new registry, so no state is carried from one text to the next.
    // The result is one letter for each plugin in id order, or the error's text when loading
    // fails.
    const auto states = [&](std::string_view text) {
        PluginRegistry registry(area.plugins);
        (void)discover_installed_plugins(registry);
        area.state(text);
        auto loaded = load_plugin_state(registry);
        std::string out;
        // The letters are picked by the enum's value, so their order must follow the declaration:
        // Enabled is 0 and gives E, Error is 3 and gives X.
        for (const auto& [id, entry] : registry.entries()) out += "EDgX"[static_cast<int>(entry.state)];  // Enabled, Disabled, degraded, Error
        return loaded ? out : loaded.error().display();
    };
    // Read in id order: a is enabled, b degraded and c in error. The word for d has a capital and
    // matches none, so it stays disabled. For e the later of its two values counts. x@m is not
    // installed and "bad" is no id, so neither changes anything.
    EXPECT_EQ(states(R"({"plugins":{"a@m":"enabled","b@m":"degraded","c@m":"error","d@m":"Enabled","x@m":"enabled",
                        "e@m":"enabled","e@m":"disabled","bad":"enabled"},"other":1})"),
              "EgXDD");
    // A value that is no string, an array at the top and a list under "plugins" are valid JSON of
    // the wrong shape: no error, and all five plugins stay disabled.
    EXPECT_EQ(states(R"({"plugins":{"a@m":true}})"), "DDDDD");
    EXPECT_EQ(states(R"([{"plugins":{"a@m":"enabled"}}])"), "DDDDD");
    EXPECT_EQ(states(R"({"plugins":["a@m"]})"), "DDDDD");
    // The object ends at column 29 and a blank follows, so the extra text begins at column 31.
    EXPECT_EQ(states(R"({"plugins":{"a@m":"enabled"}} trailing)"), "JSON error: trailing characters at line 1 column 31");

    PluginRegistry registry(area.plugins);
    (void)discover_installed_plugins(registry);
    // The file names b before a, but the active plugins must come out in id order. c is in error
    // and d and e are not named, so none of these three is active.
    area.state(R"({"plugins":{"b@m":"degraded","a@m":"enabled","c@m":"error"}})");
    ASSERT_TRUE(load_plugin_state(registry));
    std::vector<PluginId> active;
    for (const auto* plugin : active_plugins(registry)) active.push_back(plugin->id);
    EXPECT_EQ(active, (std::vector<PluginId>{{"a", "m"}, {"b", "m"}}));
}

// Applies one plugin with good, broken and refused components, one that brings nothing and one
// that is not active, then checks what was registered and how it was counted.
TEST(PluginApply, ToolsHooksCountingAndRefusedPaths) {
    Area area;
    trace::CaptureSink sink;
    const auto spec = [](std::string_view name) {
        // A spec that is valid apart from the name put into it, so in the cases built from it only
        // the name or the place of the file can be the reason for a refusal.
        return R"({"name":")" + std::string(name) + R"(","description":"d","inputSchema":{"type":"object"},"command":"true"})";
    };
    // From installed/p@m, "../../outside.json" leads to the plugins folder itself. The file
    // written there is a valid spec, so only its place speaks against it. post_sampling is not a
    // phase the manifest format knows, which accounts for the one warning about an unknown phase.
    const auto p = area.plugin("p@m", R"({"name":"p","tools":["../../outside.json"],
        "hooks":{"Stop":[{"hooks":[{"type":"command","command":"true"}]}],"post_sampling":[{"hooks":[]}]}})");
    area.dir.write(area.plugins / "outside.json", spec("escaped"));
    area.dir.write(p / "tools/a.json", spec("a"));
    area.dir.write(p / "tools/b.json", "{not json");
    area.dir.write(p / "tools/c.json", spec("has space"));
    area.dir.write(p / "tools/d.json", spec("a"));  // same name: the later file wins
    fs::create_symlink("/etc/passwd", p / "tools/e.json");
    area.plugin("q@m", R"({"name":"q","hooks":{}})");
    // Not named in the state file, so it stays disabled: it yields no error, although the tool
    // file it lists does not exist.
    area.plugin("off@m", R"({"name":"off","tools":["x.json"]})");
    area.state(R"({"plugins":{"p@m":"enabled","q@m":"degraded"}})");

    PluginRegistry registry(area.plugins);
    ASSERT_TRUE(discover_installed_plugins(registry));
    ASSERT_TRUE(load_plugin_state(registry));
    tool::ToolRegistry tools;
    hooks::HookRegistry hooks;
    skills::SkillRegistry skills;
    mcp::McpManager mcp;
    prompt::PromptAssembly sections;
    const auto errors = apply_plugins(registry, {tools, hooks, skills, mcp, sections});
    ASSERT_EQ(errors.size(), 2u);
    // The seven are six spec files (outside.json and a to e) and the Stop hook. Two specs are
    // refused for their place, b is no JSON and c has a name that cannot be used, which leaves a,
    // d and the hook: three.
    EXPECT_EQ(errors[0].display(), "plugin 'p@m' is degraded \u2014 3/7 components loaded");
    // A plugin that brings nothing is counted as 0 of 1, not 0 of 0.
    EXPECT_EQ(errors[1].display(), "plugin 'q@m' is degraded \u2014 0/1 components loaded");
    // a.json and d.json both count as loaded but share a name, so a single tool remains.
    EXPECT_EQ(tools.names(), std::vector<std::string>{"plugin__p__a"});
    ASSERT_EQ(hooks.entries().size(), 1u);
    EXPECT_EQ(hooks.entries()[0].hook->name(), "plugin_p_hook_Stop_0");
    // One warning is for outside.json, the other for e.json, a link that leads out of the plugin.
    EXPECT_EQ(sink.count("plugin component path escapes the plugin directory \u2014 skipping"), 2u);
    EXPECT_EQ(sink.count("failed to load plugin tool"), 1u);
    EXPECT_EQ(sink.count("plugin tool name is not a valid model tool name \u2014 skipping"), 1u);
    EXPECT_EQ(sink.count("unknown hook phase in plugin manifest"), 1u);
}

// A cloned project may put a FIFO, a device or a folder where a plugin file is expected:
// each is refused without blocking, with the same words for a manifest and a tool spec.
TEST(PluginDiscovery, HostilePluginFilesAreRefusedNotRead) {
    // Each case puts one kind of thing at a given path. The same function is used for the manifest
    // and for a tool spec, so both are held to the same rule.
    const struct {
        const char* label;
        std::function<void(const test::TempDir&, const fs::path&)> plant;
        std::string cause;  // "": skipped without a word
    } cases[] = {
        {"fifo", [](const test::TempDir&, const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, "not a regular file"},
        {"device", [](const test::TempDir&, const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "not a regular file"},
        {"folder", [](const test::TempDir&, const fs::path& f) { fs::create_directories(f); }, "not a regular file"},
        {"bytes", [](const test::TempDir& d, const fs::path& f) { d.write(f, "{\"name\":\"\xff\"}"); },
         "stream did not contain valid UTF-8"},
        {"missing", [](const test::TempDir&, const fs::path&) {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Area area;
        trace::CaptureSink sink;
        const auto root = area.plugins / "installed/p@m";
        // The folder has to exist even in the case that plants nothing; otherwise there would be
        // no plugin folder to pass over.
        fs::create_directories(root);
        c.plant(area.dir, root / "plugin.json");
        PluginRegistry registry(area.plugins);
        ASSERT_TRUE(discover_installed_plugins(registry));
        EXPECT_TRUE(registry.entries().empty());
        const auto warned = sink.find("failed to load plugin from installed directory");
        // Without a manifest the folder is no plugin, so silence is right here; everything else
        // planted has to give a warning with its cause.
        if (c.cause.empty()) {
            EXPECT_FALSE(warned);
        } else {
            ASSERT_TRUE(warned);
            EXPECT_EQ(*warned->field("error"),
                      "manifest parse error in " + (root / "plugin.json").string() + ": failed to read: " + c.cause);
        }
        // For a spec even the missing file is an error, because a spec is asked for by its path,
        // while a folder may well have no manifest. It gets the words "not a regular file".
        c.plant(area.dir, root / "spec.json");
        const auto spec = load_tool_spec_file(root / "spec.json");
        ASSERT_FALSE(spec);
        EXPECT_EQ(spec.error().display(), "manifest parse error in " + (root / "spec.json").string() +
                                              ": failed to read tool spec: " +
                                              (c.cause.empty() ? "not a regular file" : c.cause));
    }
}

// Containment follows links as the kernel would, resolving from the plugin's real root.
TEST(PluginDiscovery, WhatStaysInsideAPlugin) {
    Area area;
    const auto p = area.plugin("p@m", R"({"name":"p"})");
    area.dir.write(p / "tools/a.json", "{}");
    // A complete plugin outside the plugins folder, reached below only through the link linked@m.
    area.dir.write("elsewhere/plugin.json", R"({"name":"l"})");
    area.dir.write("elsewhere/tools/a.json", "{}");
    area.dir.write("outside/x.json", "{}");
    fs::create_symlink("tools", p / "in");
    fs::create_symlink(area.dir.path() / "outside", p / "out");
    fs::create_symlink(area.dir.path() / "elsewhere", area.plugins / "installed/linked@m");
    // Discovery has to come after the links are made, since it is what resolves each plugin's real
    // root.
    PluginRegistry registry(area.plugins);
    ASSERT_TRUE(discover_installed_plugins(registry));
    const auto& plain = registry.entries().at({"p", "m"}).plugin;
    const auto& linked = registry.entries().at({"linked", "m"}).plugin;
    // The link is resolved for real_root only; root stays the path through installed, and paths
    // written either way must count as inside.
    EXPECT_EQ(linked.real_root, fs::canonical(area.dir.path() / "elsewhere"));
    // Names that do not exist count as inside while they stay below the root, as
    // tools/missing/deeper.json does. The link `in` leads to tools and stays inside. `out` leads
    // to the project's outside folder, whose parent is the project, so out/../plugin.json is not
    // the plugin's manifest. The text with the NUL is given its length of 14, since it would
    // otherwise end after "tools" and count as inside.
    const struct {
        const InstalledPlugin& plugin;
        fs::path path;
        bool inside;
    } cases[] = {
        {plain, p, true},
        {plain, p / "tools/a.json", true},
        {plain, p / "tools/missing/deeper.json", true},
        {plain, p / "./tools//a.json", true},
        {plain, p / "tools/../plugin.json", true},
        {plain, p / "in/a.json", true},
        {plain, p / "../linked@m/tools/a.json", false},
        {plain, p / "out/x.json", false},
        {plain, p / "out/../plugin.json", false},  // the link's `..`, not the plugin's
        {plain, p / "tools/a.json/x", true},  // as weakly_canonical says; it cannot be opened
        {plain, "/etc/passwd", false},
        {plain, p / std::string("tools\0/../../x", 14), false},  // the kernel would stop at the NUL
        {linked, linked.root / "tools/a.json", true},
        {linked, area.dir.path() / "elsewhere/tools/a.json", true},
        {linked, linked.root / "../p@m/plugin.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_inside_plugin(c.plugin, c.path), c.inside) << c.path;
}

// The process's working folder for a scope: where hooks run from.
class InFolder {
public:
    // The old folder is remembered before the change, since the initialiser runs ahead of the
    // body. The working folder belongs to the whole process, so nothing else may depend on it in
    // the meantime.
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    // Locals are destroyed in reverse order, so an InFolder declared after its Area leaves the
    // temporary folder before the Area goes.
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(PluginTrust, SubjectsOfActivePlugins) {
    Area area;
    // Nothing has been written yet, so there is no plugins folder: that gives no subjects and no
    // failure.
    EXPECT_TRUE(plugin_trust_subjects(area.plugins).empty());
    // Only the first Stop hook may show up. The second one has a matcher and PreToolUse is a phase
    // that is not run, and both name never.sh, so that file must appear neither in the description
    // nor in the files.
    const auto p = area.plugin("p@m", R"({"name":"p","mcpServers":"mcp.json",
        "hooks":{"Stop":[{"hooks":[{"type":"command","command":"./stop.sh","args":["-q"]}]},
                         {"matcher":"*","hooks":[{"type":"command","command":"./never.sh"}]}],
                 "PreToolUse":[{"hooks":[{"type":"command","command":"./never.sh"}]}]}})");
    // An empty object yields no usable spec: the file is named and covered, but it contributes no
    // program.
    area.dir.write(p / "tools/t.json", "{}");
    // A tool that will run without asking says so.
    area.dir.write(p / "tools/u.json", R"({"name":"u","description":"d","inputSchema":{},"command":"true",
        "permission":"allow"})");
    area.plugin("off@m", R"({"name":"off"})");
    area.state(R"({"plugins":{"p@m":"enabled"}})");
    // Hooks are resolved from the process's own folder, so "./stop.sh" means the project's file
    // only while the process stands there.
    InFolder in_project(area.dir.path());
    const auto subjects = plugin_trust_subjects(area.plugins);
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_EQ(subjects[0].description,
              "plugin `p@m`: tool specs tools/t.json tools/u.json; tool `u` runs without asking "
              "(\"permission\": \"allow\"); hook Stop: ./stop.sh -q; MCP servers from mcp.json")
        << "hooks the runtime never runs are not listed";
    // The hook's `./stop.sh` is missing: where the runner would start it counts, so its appearance asks.
    EXPECT_EQ(subjects[0].files,
              (std::vector<fs::path>{area.plugins / "plugin_state.json", p / "plugin.json", p / "tools/t.json",
                                     p / "tools/u.json", p / "mcp.json", area.dir.path() / "stop.sh"}));
}

// Mended: the record hashed a hook's files from the project and plugin folders
// with ${PLUGIN_ROOT} expanded, while the runner starts it from orvik's own
// folder with the text as written; a start from `docs/` ran a file never covered.
TEST(PluginTrust, HookCommandsResolveAsTheRunnerResolvesThem) {
    Area area;
    const auto p = area.plugin("p@m", R"({"name":"p","hooks":{"Stop":[{"hooks":[
        {"type":"command","command":"${PLUGIN_ROOT}/run.sh"},
        {"type":"command","command":"sh","args":["hooks/check.sh"]}]}]}})");
    area.state(R"({"plugins":{"p@m":"enabled"}})");
    // Here ${PLUGIN_ROOT} is the literal name of a folder below docs. A hook's text is not
    // expanded, so this is the file a start from docs would run.
    fs::permissions(area.dir.write("docs/${PLUGIN_ROOT}/run.sh", "#!/bin/sh\n"), fs::perms(0755));
    area.dir.write("docs/hooks/check.sh", "");
    area.dir.write("hooks/check.sh", "");
    // Only the working folder differs between the calls; the plugins folder is absolute and stays
    // the same.
    const auto files_from = [&](const fs::path& dir) {
        InFolder in(dir);
        return plugin_trust_subjects(area.plugins).at(0).files;
    };
    const auto from_docs = files_from(area.dir.path() / "docs");
    const auto has = [](const std::vector<fs::path>& files, const fs::path& path) {
        return std::find(files.begin(), files.end(), path) != files.end();
    };
    EXPECT_TRUE(has(from_docs, area.dir.path() / "docs/${PLUGIN_ROOT}/run.sh"));
    EXPECT_TRUE(has(from_docs, area.dir.path() / "docs/hooks/check.sh"));
    // Expanding the hook's text would name this path, so it must not turn up.
    EXPECT_FALSE(has(from_docs, p / "run.sh"));
    const auto from_root = files_from(area.dir.path());
    // The same hook text now means the script in the project root, and the one below docs must no
    // longer count.
    EXPECT_TRUE(has(from_root, area.dir.path() / "hooks/check.sh"));
    EXPECT_FALSE(has(from_root, area.dir.path() / "docs/hooks/check.sh"));

    // The first entry of the search path is relative and leads nowhere; the search has to go on to
    // the entries after it.
    const auto found = resolve_program("sh", area.dir.path(), "relative-missing:/bin:/usr/bin");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->filename(), "sh");
    // A command with a slash is joined to its folder without a search. The "./" stays in the
    // result, and the file need not exist.
    EXPECT_EQ(resolve_program("./x", "/base", "/bin"), fs::path("/base/./x"));
    EXPECT_EQ(resolve_program("no-such-program-here", "/", "/bin"), std::nullopt);
}

// Mended: a trust covered only the manifest and specs, so a changed hook, tool or
// server script ran unasked. The files they name and, outside git, every file of
// the plugin's folder count too.
TEST(PluginTrust, ProgramsOfAPluginAreCovered) {
    Area area;
    // The hook's argument is not expanded, so check.py is covered through the listing of the
    // plugin's folder and not through the hook that names it.
    const auto p = area.plugin("p@m", R"({"name":"p","hooks":{"Stop":[{"hooks":[
        {"type":"command","command":"python3","args":["${PLUGIN_ROOT}/hooks/check.py","--flag","plain"]}]}]},
        "mcpServers":{"s":{"command":"node","args":["server/main.js","/usr/lib/x.js"]}}})");
    area.dir.write(p / "tools/t.json", R"({"name":"t","description":"d","inputSchema":{},"command":"${PLUGIN_ROOT}/bin/tool"})");
    area.dir.write(p / "hooks/check.py", "print()\n");
    area.dir.write(p / "lib/util.mjs", "");
    fs::permissions(area.dir.write(p / "bin/tool", "#!/bin/sh\n"), fs::perms(0755));
    area.dir.write(p / "README.md", "");
    // Caches, logs and installed modules are expected in the listing like any other file:
    // something in them can be run too.
    for (const char* cache : {"hooks/__pycache__/check.cpython-311.pyc", "node_modules/.cache/x.js", "logs/run.sh",
                              "debug.log", "node_modules/dep/index.js"})
        area.dir.write(p / cache, "");
    // Lies in the project and not in the plugin, so no folder listing brings it in; the server's
    // argument reaches it through the project root.
    area.dir.write("server/main.js", "");
    area.state(R"({"plugins":{"p@m":"enabled"}})");
    const auto subjects = plugin_trust_subjects(area.plugins);
    ASSERT_FALSE(subjects.empty());
    const auto& files = subjects[0].files;
    const auto& listed = subjects[0].folder_files;
    // A path may stand in either list, since a file that is named and also lies in the folder is
    // kept in only one of them.
    const auto has = [&](const fs::path& path) {
        return std::find(files.begin(), files.end(), path) != files.end() ||
               std::find(listed.begin(), listed.end(), path.native()) != listed.end();
    };
    for (const auto& covered : {p / "hooks/check.py", p / "lib/util.mjs", p / "bin/tool", p / "node_modules/dep/index.js",
                                area.dir.path() / "server/main.js", p / "README.md",
                                p / "hooks/__pycache__/check.cpython-311.pyc", p / "node_modules/.cache/x.js",
                                p / "logs/run.sh", p / "debug.log"})
        EXPECT_TRUE(has(covered)) << covered;
    // One path lies outside the project, and the other is a bare word among the arguments that
    // names no file, so neither is covered.
    for (const auto& left : {fs::path("/usr/lib/x.js"), area.dir.path() / "plain"}) EXPECT_FALSE(has(left)) << left;
}

TEST(PluginTrust, EachServerAPluginWouldStartIsNamed) {
    Area area;
    // The arguments show how a command line is displayed: one with a blank is quoted, and the
    // escape character appears as \x1b, so it cannot act on the terminal. The server "off" does
    // not connect by itself, so it is named with its plugin but gets no subject of its own.
    area.plugin("p@m", R"({"name":"p","mcpServers":{"a":{"command":"node","args":["x y","\u001b[2J"]},
        "off":{"command":"z","autoConnect":false}}})");
    const auto q = area.plugin("q@m", R"({"name":"q","mcpServers":"servers.json"})");
    // The other form of the setting: the manifest names a file. The plugin's description then
    // shows the file, and the server inside it appears only in the subject that follows.
    area.dir.write(q / "servers.json", R"({"mcpServers":{"s":{"command":"/bin/run"}}})");
    area.state(R"({"plugins":{"p@m":"enabled","q@m":"enabled"}})");
    std::vector<std::string> descriptions;
    for (const auto& subject : plugin_trust_subjects(area.plugins)) descriptions.push_back(subject.description);
    EXPECT_EQ(descriptions, (std::vector<std::string>{"plugin `p@m`: MCP servers a off",
                                                      "MCP server `plugin__p__a`: node 'x y' '\\x1b[2J'",
                                                      "plugin `q@m`: MCP servers from servers.json",
                                                      "MCP server `plugin__q__s`: /bin/run"}));
    // Index 3 is q's server, after p, p's server and q. Its files are those that define it: the
    // state file, the manifest and the server file.
    EXPECT_EQ(plugin_trust_subjects(area.plugins)[3].files,
              (std::vector<fs::path>{area.plugins / "plugin_state.json", q / "plugin.json", q / "servers.json"}));
}

}  // namespace
}  // namespace orvik::plugin
