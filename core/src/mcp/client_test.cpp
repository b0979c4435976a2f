// The MCP client against a scripted server: the handshake bytes, answers, failures, time-outs and teardown.
#include "mcp/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/source_dir.hpp"

namespace orvik::mcp {
namespace {

using nlohmann::json;

const std::string kFakeServer = (test::source_dir() / "tests/fixtures/mcp/fake_server.py").string();

// A scripted server's settings together with a log file of its own: config() passes the path in
// FAKE_MCP_LOG and logged() reads back what the server wrote. Declare it before the client, so
// that it is destroyed only after the client has shut the server down.
struct FakeServer {
    test::TempDir dir{"mcp-client"};
    // Needs dir to be initialised first, so the two members must keep their order.
    std::filesystem::path log = dir.path() / "log.jsonl";

    McpServerConfig config(std::vector<std::string> extra = {}, std::uint64_t timeout_ms = 30000) const {
        McpServerConfig c{.command = "python3", .args = {kFakeServer}};
        c.args.insert(c.args.end(), extra.begin(), extra.end());
        c.env["FAKE_MCP_LOG"] = log.string();
        c.timeout_ms = timeout_ms;
        return c;
    }
    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        std::istringstream in(test::read_file(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Waits (bounded) until the server has logged `line`.
    bool wait_logged(std::string_view line) const {
        // 3000 tries 10 ms apart make about 30 s, plus the time spent reading. Part of a line is
        // enough for a match, so callers can look for a fragment of a request.
        for (int i = 0; i < 3000; ++i) {
            for (const auto& l : logged())
                if (l.find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// A success becomes "<ok>", which equals none of the expected error texts, so a call that should
// have failed shows up as a plain mismatch.
std::string error_text(const Result<json>& result) { return result ? "<ok>" : result.error().display(); }

TEST(McpClient, HandshakeLinesAndPagedToolList) {
    FakeServer server;
    McpClient client(server.config({"--pages=3"}));
    ASSERT_TRUE(client.connect()) << client.stderr_tail();

    const auto lines = server.logged();
    ASSERT_EQ(lines.size(), 5u);  // initialize, initialized, three tools/list pages
    // Ids are shared by the whole process, so the first one depends on the tests that ran before;
    // it is read from the log and the later ones are counted from it.
    const auto first_id = json::parse(lines[0])["id"].get<std::uint64_t>();
    // Compared as text and not as parsed JSON, which also fixes the compact form and the sorted
    // order of the keys.
    EXPECT_EQ(lines[0], R"({"id":)" + std::to_string(first_id) +
                            R"(,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                            R"("clientInfo":{"name":"orvik-agent","version":"0.1.0"},"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    // The notification in between took no id, so the listing directly follows initialize in the
    // sequence.
    EXPECT_EQ(lines[2], R"({"id":)" + std::to_string(first_id + 1) + R"(,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_EQ(lines[3], R"({"id":)" + std::to_string(first_id + 2) +
                            R"(,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"1"}})");

    const auto tools = client.tools();
    // The tools of all three pages joined in the order they came.
    ASSERT_EQ(tools.size(), 14u);
    EXPECT_EQ(tools[0], (McpToolInfo{"echo", "the echo tool", json{{"type", "object"}}}));

    // A second client continues the process-wide id sequence.
    FakeServer other;
    McpClient second(other.config());
    ASSERT_TRUE(second.connect());
    // The first client used four ids, one for initialize and three for the pages, so the next one
    // in the process is first_id + 4.
    EXPECT_EQ(json::parse(other.logged()[0])["id"].get<std::uint64_t>(), first_id + 4);
}

TEST(McpClient, AnswersAndFailuresOfCalls) {
    FakeServer server;
    McpClient client(server.config());
    ASSERT_TRUE(client.connect()) << client.stderr_tail();
    // The cases run in order over one connection, so each one also shows that the one before left
    // it usable: echo still gets its answer after a blank and a garbled line. The exit case must
    // stay last, because no server is left after it.
    const struct {
        const char* tool;
        json arguments;
        // In the error cases a code that is not an integer, such as 1.5 or "9", is shown as 0, and
        // a missing message as "unknown".
        std::string expected;  // the result as JSON text, or the error's display text
    } cases[] = {
        {"echo", {{"b", 1}, {"extra", {1, "x"}}}, R"({"echo":{"b":1,"extra":[1,"x"]}})"},
        {"fail", json::object(), "tool `McpClient` failed: MCP error (code -32000): tool broke"},
        {"fail", {{"error", {{"code", 7}}}}, "tool `McpClient` failed: MCP error (code 7): unknown"},
        {"fail", {{"error", {{"code", 1.5}, {"message", "m"}}}}, "tool `McpClient` failed: MCP error (code 0): m"},
        {"fail", {{"error", {{"code", "9"}, {"message", "m"}}}}, "tool `McpClient` failed: MCP error (code 0): m"},
        {"null_error", json::object(), "tool `McpClient` failed: MCP error (code 0): unknown"},
        {"foreign", json::object(), R"("yours")"},
        {"notify", json::object(), R"("after notice")"},
        {"ask_ping", json::object(), R"({"reply":{"id":"srv-1","jsonrpc":"2.0","result":{}}})"},
        {"ask_other", json::object(),
         R"({"reply":{"error":{"code":-32601,"message":"Method not found"},"id":"srv-1","jsonrpc":"2.0"}})"},
        {"flood", json::object(), R"({"flooded":true})"},
        {"env", {{"name", "FAKE_MCP_LOG"}}, json{{"value", server.log.string()}}.dump()},
        {"blank", json::object(), "tool `McpClient` failed: MCP server returned empty response"},
        {"garbage", json::object(), "tool `McpClient` failed: parse MCP server response failed: expected ident at line 1 column 2"},
        {"echo", json::array(), R"({"echo":[]})"},
        {"exit", json::object(), "tool `McpClient` failed: MCP server returned empty response"},
    };
    for (const auto& c : cases) {
        auto result = client.call_tool(c.tool, c.arguments);
        EXPECT_EQ(result ? result->dump() : error_text(result), c.expected) << c.tool << " " << c.arguments;
    }
    // Exactly the 8 KiB limit: the server wrote at least that much to stderr, the tail did not
    // grow past it, and it can still be read after the output has ended.
    EXPECT_EQ(client.stderr_tail().size(), 8192u);
}

TEST(McpClient, SecretsStayOutOfTheServerEnvironment) {
    // Both variables have to be set before connect(), which is where the environment for the
    // server is read.
    test::EnvGuard secret("DEEPSEEK_API_KEY", "sk-test-secret");
    test::EnvGuard plain("ORVIK_MCP_TEST_VAR", "inherited");
    FakeServer server;
    auto config = server.config();
    // Set by the server's own configuration and still expected to be withheld, while OWN_VAR from
    // the same map gets through.
    config.env["GITHUB_TOKEN"] = "gh-secret";
    config.env["OWN_VAR"] = "own";
    McpClient client(config);
    ASSERT_TRUE(client.connect());
    // A null stands for a variable that the server does not find in its environment.
    for (const auto& [name, value] : std::map<std::string, json>{{"DEEPSEEK_API_KEY", nullptr},
                                                                 {"GITHUB_TOKEN", nullptr},
                                                                 {"ORVIK_MCP_TEST_VAR", "inherited"},
                                                                 {"OWN_VAR", "own"}}) {
        auto result = client.call_tool("env", {{"name", name}});
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ((*result)["value"], value) << name;
    }
}

TEST(McpClient, TimedOutRequestLeavesTheLateAnswerToBeSkipped) {
    FakeServer server;
    // Long enough for the interpreter to start on a loaded machine (it has taken seconds).
    McpClient client(server.config({}, 20000));
    auto connected = client.connect();
    ASSERT_TRUE(connected) << connected.error().display();
    // The server answers after 21 s and the client waits 20 s, so the request gives up about a
    // second before its answer is written.
    EXPECT_EQ(error_text(client.call_tool("slow", {{"seconds", 21}})),
              "tool `McpClient` failed: MCP server did not answer 'tools/call' within 20000ms");
    // Waits until the server reports the late answer, so that a stale line really lies ahead of
    // the echo's answer. Without this the next call might have nothing to skip.
    ASSERT_TRUE(server.wait_logged("slow answered"));
    auto result = client.call_tool("echo", {{"after", true}});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, (json{{"echo", {{"after", true}}}}));
}

TEST(McpClient, StoppedRequestReturnsAndDropKillsTheServer) {
    FakeServer server;
    // Held in an optional so that reset() can destroy the client in the middle of the test, with
    // the process id still at hand to check.
    std::optional<McpClient> client(std::in_place, server.config());
    ASSERT_TRUE(client->connect());
    // Asked for before the slow call, since the server cannot answer while it sleeps.
    auto pid = client->call_tool("pid", json::object());
    ASSERT_TRUE(pid);
    std::stop_source stop;
    // The stop comes from a second thread, and only once the server has logged the slow request,
    // so it interrupts the wait for the answer and not the write. If the request were never
    // logged, the call would end with the time-out text and fail the comparison.
    std::jthread stopper([&] {
        if (server.wait_logged(R"("name":"slow")")) stop.request_stop();
    });
    EXPECT_EQ(error_text(client->call_tool("slow", {{"seconds", 60}}, stop.get_token())),
              "tool `McpClient` failed: MCP request stopped");
    client.reset();  // the server sleeps and never sees its stdin close: killed
    // Signal 0 only probes whether the process exists. A process that was killed but not yet
    // reaped would still be found, so -1 shows that the client has collected it too.
    EXPECT_EQ(::kill(pid->get<pid_t>(), 0), -1);
}

TEST(McpClient, ConnectFailures) {
    FakeServer server;
    {
        McpClient client(McpServerConfig{.command = "/nonexistent/mcp-server"});
        auto connected = client.connect();
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().display(),
                  "tool `McpClient` failed: failed to spawn MCP server '/nonexistent/mcp-server': No such file or "
                  "directory");
    }
    {
        McpClient client(server.config({"--exit-at-start"}));
        auto connected = client.connect();
        ASSERT_FALSE(connected);
        // The server is gone before it answers initialize, so the request sees only the end of the
        // stream. The reason is in stderr, which stays readable because a failed handshake keeps
        // the connection.
        EXPECT_EQ(connected.error().display(), "tool `McpClient` failed: MCP server returned empty response");
        EXPECT_EQ(client.stderr_tail(), "cannot start: missing token\n");
    }
    {
        McpClient client(server.config({"--stderr-at-start"}));
        EXPECT_TRUE(client.connect()) << "a chatty stderr must not stall the handshake";
    }
    // Never connected, so request() returns at its connection check, before any deadline or
    // exchange comes into play.
    McpClient unstarted(McpServerConfig{.command = "x"});
    EXPECT_EQ(error_text(unstarted.request("ping", json::object())),
              "tool `McpClient` failed: MCP client not connected (no stdin)");
}

// Output nobody asked for stays in the server's pipe, and a line without end
// ends the connection: neither grows the client's memory without bound.
TEST(McpClient, ServerOutputIsHeldWithinBounds) {
    FakeServer spammer;
    McpClient client(spammer.config({"--spam-after-list"}));
    ASSERT_TRUE(client.connect());
    // Looks for the whole line, which the server logs only when its spam has been taken off its
    // hands.
    const auto written = [&] {
        const auto lines = spammer.logged();
        return std::find(lines.begin(), lines.end(), "spam written") != lines.end();
    };
    // Allows up to 30 times 100 ms, 3 s in all, for the spam to go through, and stops early if it
    // does, which then fails the check below.
    for (int i = 0; i < 30 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Once about 4 MiB of lines are queued the reader leaves the rest in the pipe, so the server
    // is still held in its write.
    EXPECT_FALSE(written()) << "the client took in all 16 MiB";
    // The next request reads through the stale answers to its own.
    EXPECT_EQ(client.call_tool("echo", json{{"a", 1}}).value(), json::parse(R"({"echo":{"a":1}})"));
    // The echo call took the stale lines off the queue, so the reader could go on and the held
    // write could finish.
    EXPECT_TRUE(spammer.wait_logged("spam written"));

    FakeServer endless;
    McpClient long_line(endless.config({"--long-line-at-init"}));
    auto connected = long_line.connect();
    ASSERT_FALSE(connected);
    // The limit of 64 << 20 bytes is the 67108864 in the message. request() looks at read_error
    // before it reports an empty response, so the real cause is what the caller sees.
    EXPECT_EQ(connected.error().display(),
              "tool `McpClient` failed: read from MCP server stdout failed: a line longer than 67108864 bytes");
}

TEST(McpClient, ToolListElements) {
    const auto tools = parse_tool_list(json::parse(R"({"tools":[
        {"name":"only"}, {"description":"no name","inputSchema":null}, 5,
        {"name":"full","description":"d","inputSchema":{"type":"object","required":["a"]},"title":"dropped"}]})"));
    // Each array element gives one entry, even the bare number, so four go in and four come out.
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_EQ(tools[0], (McpToolInfo{"only", "", json{{"type", "object"}}}));
    // A schema given as null is kept as null, while a missing one, as in the entries before and
    // after, becomes {"type":"object"}.
    EXPECT_EQ(tools[1], (McpToolInfo{"", "no name", nullptr}));
    EXPECT_EQ(tools[2], (McpToolInfo{"", "", json{{"type", "object"}}}));
    EXPECT_EQ(tools[3].input_schema, json::parse(R"({"type":"object","required":["a"]})"));
    // A result of the wrong shape counts as an empty list and not as an error, so connect()
    // succeeds with such a server and offers no tools.
    for (const char* text : {R"({})", R"({"tools":{}})", R"([])", R"(null)"}) {
        EXPECT_TRUE(parse_tool_list(json::parse(text)).empty()) << text;
    }
}

}  // namespace
}  // namespace orvik::mcp
