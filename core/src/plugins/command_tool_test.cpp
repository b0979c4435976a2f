// Tool specs, command resolution and the per-call process protocol of plugin command tools, with real scripts.
#include "plugins/command_tool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

namespace orvik::plugin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// These are the members of a valid spec without the surrounding braces, so that each case can add
// its own after them. The text is 74 characters long: with "{" in column 1, the comma that starts
// an added member falls in column 76, and the expected columns below count on from there.
constexpr std::string_view kBase = R"("name":"t","description":"d","inputSchema":{"type":"object"},"command":"c")";

// Folds success and failure into one string, so that a single table can hold accepted and refused
// specs.
std::string spec_error(std::string_view text) {
    auto spec = parse_tool_spec(text);
    return spec ? "ok" : spec.error().to_string();
}

// The expected column is that of the last character of the offending token: in `,"timeoutMs":-5`
// the key fills columns 77 to 87, the colon is 88 and `-5` ends in 90. A missing field has no
// token, so the closing brace of the object is reported instead. The repeated `version` passes
// because the spec does not know that key, whatever the types of its values.
TEST(ToolSpec, ReadingRules) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"{" + std::string(kBase) + R"(,"version":3,"version":"x"})", "ok"},
        {"{" + std::string(kBase) + R"(,"inputSchema":null})", "duplicate field `inputSchema` at line 1 column 89"},
        {R"({"description":"d","command":"c"})", "missing field `name` at line 1 column 33"},
        {R"({"name":"t","command":"c"})", "missing field `description` at line 1 column 26"},
        {"{" + std::string(kBase) + R"(,"permission":"Allow"})",
         "unknown variant `Allow`, expected one of `allow`, `ask`, `deny` at line 1 column 96"},
        {"{" + std::string(kBase) + R"(,"timeoutMs":null})", "invalid type: null, expected u64 at line 1 column 92"},
        {"{" + std::string(kBase) + R"(,"timeoutMs":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 90"},
        {"{" + std::string(kBase) + R"(,"args":[1]})", "invalid type: integer `1`, expected a string at line 1 column 85"},
        {"{" + std::string(kBase) + R"(,"env":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 88"},
        {"{" + std::string(kBase) + R"(,"isConcurrencySafe":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 101"},
    };
    for (const auto& c : cases) EXPECT_EQ(spec_error(c.text), c.error) << c.text;

    // A null schema is accepted and kept as null, while a null `timeoutMs` is refused above. The
    // time-out and the permission are left out here, so their defaults show.
    auto spec = parse_tool_spec(R"({"name":"t","description":"d","inputSchema":null,"command":"c"})");
    ASSERT_TRUE(spec);
    EXPECT_TRUE(spec->input_schema.is_null());
    EXPECT_EQ(spec->timeout_ms, 60000u);
    EXPECT_EQ(spec->permission, ToolPermission::Ask);
}

TEST(ToolSpec, PlaceholderAndCommandResolution) {
    EXPECT_EQ(expand_plugin_root("${PLUGIN_ROOT}/a ${PLUGIN_ROOT}", "/r"), "/r/a /r");
    // The root itself contains the placeholder here, so an expansion that scanned its own
    // insertions would go on without end.
    EXPECT_EQ(expand_plugin_root("${PLUGIN_ROOT}", "${PLUGIN_ROOT}x"), "${PLUGIN_ROOT}x") << "not scanned again";
    // Without both braces the text is no placeholder and stays as written.
    EXPECT_EQ(expand_plugin_root("$PLUGIN_ROOT ${PLUGIN_ROOT", "/r"), "$PLUGIN_ROOT ${PLUGIN_ROOT");
    const fs::path root = "/plugins/p@m";
    // Joining is purely textual: "./tool" keeps its dot and "../x" its parent step. A backslash
    // counts as a slash on this platform too, and an empty command stays empty instead of becoming
    // the root.
    const struct {
        std::string command;
        std::string resolved;
    } cases[] = {
        {"/bin/run.cmd", "/bin/run.cmd"}, {"", ""},           {"git", "git"},
        {"./tool", "/plugins/p@m/./tool"}, {".tool", "/plugins/p@m/.tool"}, {"bin\\tool.exe", "/plugins/p@m/bin\\tool.exe"},
        {"bin/x", "/plugins/p@m/bin/x"},   {"../x", "/plugins/p@m/../x"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_plugin_command(c.command, root), c.resolved) << c.command;

    // The placeholder stands in every position that could hold one. It is replaced in the command,
    // the arguments and the values of `env`, but kept in the description, the schema and the names
    // of `env`.
    auto spec = parse_tool_spec(R"({"name":"t","description":"${PLUGIN_ROOT}","inputSchema":{"d":"${PLUGIN_ROOT}"},
        "command":"${PLUGIN_ROOT}/bin/run.cmd","args":["${PLUGIN_ROOT}/a"],"env":{"${PLUGIN_ROOT}":"${PLUGIN_ROOT}/e"}})");
    ASSERT_TRUE(spec);
    auto tool = build_plugin_command_tool(std::move(*spec), root);
    // This result needs expansion to come before resolution. Resolved first, the unexpanded
    // command would count as relative because of its slash, and the root would end up in the path
    // twice.
    EXPECT_EQ(tool->command(), "/plugins/p@m/bin/run.cmd");
    EXPECT_EQ(tool->args(), std::vector<std::string>{"/plugins/p@m/a"});
    EXPECT_EQ(tool->env(), (std::map<std::string, std::string>{{"${PLUGIN_ROOT}", "/plugins/p@m/e"}}));
    EXPECT_EQ(tool->definition().description, "${PLUGIN_ROOT}");
    EXPECT_EQ(tool->definition().input_schema, (json{{"d", "${PLUGIN_ROOT}"}}));
}

// Gives each test a plugin folder that also serves as the session's directory, so files a script
// writes by relative name are found under `dir`. The folder has a single run.sh, which a further
// call of tool() overwrites; a tool built earlier would then run the newer script.
struct Plugin {
    test::TempDir dir{"plugin-tool"};
    // A tool running `script` (bash) from the plugin folder.
    std::shared_ptr<PluginCommandTool> tool(std::string_view script, std::string extra = {}) const {
        dir.write("run.sh", "#!/bin/bash\n" + std::string(script) + "\n");
        // The file is started directly through its `#!` line, which needs the execute bit.
        fs::permissions(dir.path() / "run.sh", fs::perms::owner_all);
        // `extra` is pasted in as raw JSON after the last member, so it has to begin with a comma
        // or be empty.
        auto spec = parse_tool_spec(R"({"name":"plugin__p__t","description":"d","inputSchema":{},"command":"./run.sh")" +
                                    extra + "}");
        EXPECT_TRUE(spec) << spec.error().to_string();
        return build_plugin_command_tool(std::move(*spec), dir.path());
    }
    // The environment holds one ordinary variable and one secret, to tell what is passed on from
    // what is held back. PATH is needed for the scripts to find cat, head and the like.
    tool::ToolContext context() const {
        tool::ToolContext c;
        c.cwd = dir.path();
        c.env = {{"PATH", "/usr/bin:/bin"}, {"SESSION_VAR", "s"}, {"DEEPSEEK_API_KEY", "sk-secret"}};
        return c;
    }
};

// Returns compact JSON on success and the displayed error on failure, so both kinds of outcome
// compare as strings.
std::string run(const PluginCommandTool& tool, json arguments, const tool::ToolContext& context) {
    auto result = tool.execute(std::move(arguments), context);
    return result ? result->dump() : result.error().display();
}

TEST(PluginCommandTool, ProtocolAndFailures) {
    Plugin p;
    // Set in the test process but not in the session's environment, so the program must see it as
    // empty.
    test::EnvGuard outside("ORVIK_PLUGIN_OUTSIDE", "visible?");
    // The expected text of the first two rows depends on the temporary folder, so it is left blank
    // and built further down; the loop over the rest therefore starts at index 2.
    const struct {
        std::string script;
        std::string extra;
        std::string expected;
    } cases[] = {
        {R"sh(printf '{"in":%s,"pwd":"%s"}\n' "$(cat)" "$PWD")sh", "", ""},  // checked below
        {R"(printf '{"session":"%s","own":"%s","outside":"%s","secret":"%s"}' "$SESSION_VAR" "$OWN" "$ORVIK_PLUGIN_OUTSIDE" "$DEEPSEEK_API_KEY")",
         R"(,"env":{"OWN":"${PLUGIN_ROOT}","SESSION_VAR":"spec wins"})", ""},
        {"cat > /dev/null; echo '\"just a string\"'", "", R"("just a string")"},
        {"cat > /dev/null; echo ' boom ' >&2; exit 3", "", "tool `plugin__p__t` failed: tool exited with status exit code: 3: boom"},
        {"cat > /dev/null", "", "tool `plugin__p__t` failed: invalid JSON output: EOF while parsing a value at line 1 column 0"},
        {"echo '{}'", "", "{}"},  // never reads its input: no write error
        {"echo '{} {}'", "", "tool `plugin__p__t` failed: invalid JSON output: trailing characters at line 1 column 4"},
    };
    const auto context = p.context();
    // `$(cat)` returns only at end of file, so this call would hang if stdin were left open. The
    // keys go in as b, a and come out sorted, as nlohmann::json keeps its objects.
    const auto first = run(*p.tool(cases[0].script), {{"b", 1}, {"a", "x"}}, context);
    EXPECT_EQ(first, json({{"in", {{"a", "x"}, {"b", 1}}}, {"pwd", p.dir.path().string()}}).dump());
    // For a name that both sides set, the spec's `env` wins over the session.
    EXPECT_EQ(run(*p.tool(cases[1].script, cases[1].extra), json::object(), context),
              json({{"session", "spec wins"}, {"own", p.dir.path().string()}, {"outside", ""}, {"secret", ""}}).dump());
    for (std::size_t i = 2; i < std::size(cases); ++i) {
        EXPECT_EQ(run(*p.tool(cases[i].script, cases[i].extra), json::object(), context), cases[i].expected)
            << cases[i].script;
    }
    // More than a pipe's worth of input to a program that never reads it.
    EXPECT_EQ(run(*p.tool("exit 0", ""), {{"big", std::string(200000, 'x')}}, context),
              "tool `plugin__p__t` failed: invalid JSON output: EOF while parsing a value at line 1 column 0");
}

// What a tool program writes is kept to the first MiB of each stream and cut as a
// shell command's output is before it reaches the model.
TEST(PluginCommandTool, OutputIsBounded) {
    Plugin p;
    const auto context = p.context();
    const std::string note = "\n<truncated output after 20000 chars>";
    // The program can only exit once its 30 MB have been taken, so the stream has to be drained
    // beyond the part that is kept.
    const auto failed = run(*p.tool("cat >/dev/null; yes err | head -c 30000000 >&2; exit 1", ""), json::object(), context);
    const std::string prefix = "tool `plugin__p__t` failed: tool exited with status exit code: 1: ";
    ASSERT_TRUE(failed.starts_with(prefix)) << failed.substr(0, 200);
    EXPECT_TRUE(failed.ends_with(note));
    // The 20000 characters count the program's own text alone; the prefix and the note come on
    // top.
    EXPECT_EQ(failed.size(), prefix.size() + 20000 + note.size());
    // The raw line breaks from `yes` would make this string invalid JSON as well, so the message
    // shows that the size is judged before the text is parsed.
    EXPECT_EQ(run(*p.tool(R"(cat >/dev/null; printf '"'; yes | head -c 3000000; printf '"')", ""), json::object(), context),
              "tool `plugin__p__t` failed: invalid JSON output: more than 1048576 bytes");
    // The output is 6 + 500000 + 2 = 500008 bytes: below the MiB that is kept, but above the 20000
    // characters passed on. A cut object is no longer JSON, so the result becomes a string, made
    // of the 6 opening characters, 19994 times `a` and the note.
    const auto big = p.tool(R"(cat >/dev/null; printf '{"k":"'; head -c 500000 /dev/zero | tr '\0' a; printf '"}')", "");
    auto result = big->execute(json::object(), context);
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(result->is_string());
    EXPECT_EQ(result->get<std::string>(), R"({"k":")" + std::string(20000 - 6, 'a') + note);
}

// A process the program left behind in a session of its own ends with the call.
TEST(PluginCommandTool, NothingItStartedOutlivesTheCall) {
    // `setsid` takes the child out of the tool's process group, so killing that group would not
    // reach it. Its streams go to /dev/null, so it does not hold the tool's pipes open either.
    Plugin p;
    // The program answers once the process it left is running and has named itself.
    auto tool = p.tool("cat >/dev/null; setsid sh -c 'echo $$ > left.pid; sleep 60; touch left' </dev/null >/dev/null 2>&1 &"
                       " until [ -s left.pid ]; do sleep 0.01; done; echo '{}'",
                       "");
    EXPECT_EQ(run(*tool, json::object(), p.context()), "{}");
    const pid_t left = std::stoi(test::read_file(p.dir.path() / "left.pid"));
    // Left alone it would sleep for a minute, then leave a file.
    EXPECT_TRUE(test::process_gone(left, std::chrono::seconds(30)));
    // The shell runs `touch` after `sleep` however that ends, so the file would also appear if the
    // sleep alone had been killed.
    EXPECT_FALSE(std::filesystem::exists(p.dir.path() / "left"));
}

TEST(PluginCommandTool, SpawnFailureAndTimeOut) {
    Plugin p;
    auto spec = parse_tool_spec(R"({"name":"plugin__p__t","description":"d","inputSchema":{},"command":""})");
    ASSERT_TRUE(spec);
    auto empty = build_plugin_command_tool(std::move(*spec), p.dir.path());
    EXPECT_EQ(run(*empty, json::object(), p.context()),
              "tool `plugin__p__t` failed: failed to spawn command '': No such file or directory");

    // `exec` replaces the shell and keeps its process id, so the number in the file is that of the
    // sleeping program.
    auto slow = p.tool("echo $$ > pid; exec sleep 60", R"(,"timeoutMs":300)");
    EXPECT_EQ(run(*slow, json::object(), p.context()), "tool `plugin__p__t` failed: tool timed out after 300ms");
    const int pid = std::stoi(test::read_file(p.dir.path() / "pid"));
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still counts as existing, so this also requires that it was reaped before the call returned.
    EXPECT_EQ(::kill(pid, 0), -1) << "the program is gone after the time-out";

    auto decision = slow->check_permission(json::object(), p.context());
    EXPECT_EQ(*decision, tool::PermissionDecision::ask("plugin tool requires approval"));
    EXPECT_TRUE(slow->is_plugin_command());
    // This replaces run.sh, which is harmless because `slow` has already run and is not started
    // again.
    auto denied = p.tool("true", R"(,"permission":"deny","isConcurrencySafe":true)");
    EXPECT_EQ(*denied->check_permission(json::object(), p.context()),
              tool::PermissionDecision::deny("plugin tool is configured to deny by default"));
    EXPECT_TRUE(denied->is_concurrency_safe(json::object()));
}

}  // namespace
}  // namespace orvik::plugin
