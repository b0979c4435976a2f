// The project's MCP server list, the manager's concurrent connects and its routing, and the trust subjects.
#include "mcp/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_dir.hpp"
#include "support/source_dir.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::mcp {
namespace {

using nlohmann::json;

const std::string kFakeServer = (test::source_dir() / "tests/fixtures/mcp/fake_server.py").string();

// The extras go after the script path, so python3 hands them to the script instead of reading them
// as its own options.
McpServerConfig fake(std::vector<std::string> extra = {}) {
    McpServerConfig c{.command = "python3", .args = {kFakeServer}};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    return c;
}

TEST(McpConfig, EntriesOfTheServerList) {
    trace::CaptureSink sink;
    // Entry "a" mixes good and bad values: of its four args only the two strings survive, the text
    // "no" leaves auto_connect at its default, and the unknown "cwd" is ignored. Entry "b" shows
    // that args of the wrong type count as none, without losing the server.
    auto configs = parse_mcp_config(R"({"mcpServers":{
        "a":{"command":"node","args":["x.js",1,"--flag",null],"auto_connect":"no","cwd":"/ignored"},
        "b":{"command":"srv","auto_connect":false,"args":"not an array"},
        "empty":{"command":""}, "number":{"command":5}, "none":{}},
        "other":1})");
    ASSERT_TRUE(configs);
    ASSERT_EQ(configs->size(), 2u);
    EXPECT_EQ(configs->at("a"), (McpServerConfig{.command = "node", .args = {"x.js", "--flag"}}));
    EXPECT_EQ(configs->at("b"), (McpServerConfig{.command = "srv", .auto_connect = false}));
    std::vector<std::string> skipped;
    for (const auto& event : sink.events()) {
        if (event.message == "MCP server config missing 'command' field \u2014 skipping") {
            EXPECT_EQ(event.level, trace::Level::Warn);
            skipped.push_back(event.field("server")->get<std::string>());
        }
    }
    // The order is that of the sorted keys of a JSON object, not of the text above, where "number"
    // comes before "none".
    EXPECT_EQ(skipped, (std::vector<std::string>{"empty", "none", "number"}));

    // JSON that parses but holds no object of servers is an empty list; only text that does not
    // parse is an error.
    for (const char* text : {R"({"mcpServers":[]})", R"({})", R"({"mcpServers":null})", R"([1])"}) {
        auto none = parse_mcp_config(text);
        ASSERT_TRUE(none) << text;
        EXPECT_TRUE(none->empty()) << text;
    }
    auto broken = parse_mcp_config(R"({"mcpServers":)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(),
              "configuration error: failed to parse MCP config: EOF while parsing a value at line 1 column 14");
}

TEST(McpConfig, LoadingTheFile) {
    test::TempDir dir;
    // An absent file gives a working manager with no servers, so a project without a list is no
    // failure.
    auto missing = load_mcp_config(dir.path() / "mcp.json");
    ASSERT_TRUE(missing);
    EXPECT_TRUE((*missing)->server_names().empty());

    const auto file = dir.write(".quillmote/mcp.json", R"({"mcpServers":{"fs":{"command":"node"}}})");
    auto loaded = load_mcp_config(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->server_names(), std::vector<std::string>{"fs"});

    // A path that exists but cannot be read must not pass for an absent file.
    std::filesystem::create_directory(dir.path() / "dir.json");
    auto directory = load_mcp_config(dir.path() / "dir.json");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().display(), "configuration error: failed to read MCP config: Is a directory (os error 21)");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(load_mcp_config(dir.path() / "fifo.json")) << "a FIFO must fail, not hang";
}

TEST(McpConfig, TrustSubjectsNameEachCommand) {
    test::TempDir dir;
    const auto file = dir.write(".quillmote/mcp.json", R"({"mcpServers":{
        "fs":{"command":"node","args":["server.js","/tmp/my dir","it's"]},
        "off":{"command":"x","auto_connect":false},
        "evil\nMCP server `ok`":{"command":"sh"}}})");
    const auto subjects = mcp_trust_subjects(file);
    // Three servers are listed but "off" is not connected automatically, so it yields no subject.
    ASSERT_EQ(subjects.size(), 2u);
    // The line feed in the name is shown as \x0a, so a name cannot start a line of its own in the
    // description; its backticks stay as they are.
    EXPECT_EQ(subjects[0].description, "MCP server `evil\\x0aMCP server `ok``: sh");
    // Arguments are quoted as a shell would need them: the quote in "it's" closes the quoted text,
    // is escaped, and opens it again.
    EXPECT_EQ(subjects[1].description, R"(MCP server `fs`: node server.js '/tmp/my dir' 'it'\''s')");
    // The server's own script in the project counts too: a changed `server.js` asks again.
    EXPECT_EQ(subjects[1].files, (std::vector<std::filesystem::path>{file, dir.path() / "server.js"}));
    EXPECT_TRUE(mcp_trust_subjects(dir.path() / "absent.json").empty());
}

TEST(McpManager, ConnectsConcurrentlyAndRoutesCalls) {
    test::TempDir dir;
    const auto mark_a = (dir.path() / "a").string();
    const auto mark_b = (dir.path() / "b").string();
    const auto alpha_log = dir.path() / "alpha.log";
    trace::CaptureSink sink;
    auto off = fake();
    off.auto_connect = false;
    auto alpha = fake({"--mark=" + mark_a, "--wait-for=" + mark_b});
    // The log lets the test see from outside when a call has reached alpha.
    alpha.env["FAKE_MCP_LOG"] = alpha_log.string();
    McpManager manager(ServerConfigs{
        // Each answers initialize only once the other is being initialised: sequential connects would fail.
        {"alpha", alpha},
        {"beta", fake({"--mark=" + mark_b, "--wait-for=" + mark_a})},
        {"broken", fake({"--exit-at-start"})},
        {"off", off},
    });
    manager.connect_all();
    EXPECT_TRUE(manager.is_connected("alpha"));
    EXPECT_TRUE(manager.is_connected("beta"));
    // One server that fails to start leaves the others connected, and the failure is only logged.
    EXPECT_FALSE(manager.is_connected("broken"));
    EXPECT_FALSE(manager.is_connected("off"));
    const auto failed = sink.find("MCP server failed to connect", trace::Level::Warn);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed->field("server"), "broken");
    // The process exits before it answers, so the client reads an empty line, which
    // read_answer_line turns into this failure.
    EXPECT_EQ(*failed->field("error"), "tool `McpClient` failed: MCP server returned empty response");
    EXPECT_EQ(*failed->field("stderr"), "cannot start: missing token\n");
    EXPECT_EQ(sink.count("MCP server connected"), 2u);

    const auto tools = manager.list_tools();
    // Each of the two connected servers lists 14 tools; alpha's come first, then beta's.
    ASSERT_EQ(tools.size(), 28u);
    EXPECT_EQ(tools.front().first, "alpha");
    EXPECT_EQ(tools.back().first, "beta");

    // A call blocked on one server does not hold up another.
    std::stop_source stop;
    // The thread joins when it is destroyed, so this scope can end only once the 60-second call
    // has returned. `stop` is declared first because the call uses its token until then.
    std::jthread slow([&] { (void)manager.call_tool("alpha", "slow", {{"seconds", 60}}, stop.get_token()); });
    // Waits up to 3000 times 10 ms, 30 seconds, for alpha to log the slow call. Without this the
    // echo below could run before alpha is busy and prove nothing.
    for (int i = 0; i < 3000 && test::read_file(alpha_log).find(R"("name":"slow")") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto echoed = manager.call_tool("beta", "echo", {{"x", 1}});
    // Stopped before the assertion: a failed ASSERT returns at once, and the join would then wait
    // for the slow call to run its course.
    stop.request_stop();
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_EQ(*echoed, (json{{"echo", {{"x", 1}}}}));

    auto unknown = manager.call_tool("nope", "echo", json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "tool not found: MCP server 'nope' not found");

    // A replaced server starts over unconnected.
    manager.add_servers({{"beta", fake()}});
    EXPECT_FALSE(manager.is_connected("beta"));
    // The new beta has no connection and so lists no tools; the 14 left are alpha's, whose
    // connection the replacement did not touch.
    EXPECT_EQ(manager.list_tools().size(), 14u);
}

}  // namespace
}  // namespace orvik::mcp
