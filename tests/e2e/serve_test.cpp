// The JSON-line daemon of the real binary driven over pipes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "platform/process.hpp"
#include "support/git.hpp"
#include "support/sanitizer.hpp"
#include "support/sse_script.hpp"

namespace {

using orvik::e2e::Daemon;
using orvik::e2e::first;
using orvik::e2e::from_end;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;

TEST(Serve, LinesThatRunNoTurn) {
    Project project;
    project.env["ORVIK_PROVIDER"] = "mock";
    const struct {
        const char* line;
        const char* output;  // nullptr: no output at all
    } cases[] = {
        {"", nullptr},
        {"   \t ", nullptr},
        {"  // a comment", nullptr},
        {R"({"cmd":"run"})", R"({"type":"_error","message":"'run' requires a 'prompt' field"})"},
        {R"({"cmd":"run","prompt":null})", R"({"type":"_error","message":"'run' requires a 'prompt' field"})"},
        {R"({"cmd":"RUN","prompt":"x"})", R"({"type":"_error","message":"unknown command: RUN"})"},
        {R"({"cmd":"ru n"})", R"({"type":"_error","message":"unknown command: ru n"})"},
        {R"({"prompt":"x"})",
         R"({"type":"_error","message":"invalid command: missing field `cmd` at line 1 column 14"})"},
        {R"({"cmd":"a","cmd":"b"})",
         R"({"type":"_error","message":"invalid command: duplicate field `cmd` at line 1 column 17"})"},
        {"[]",
         R"({"type":"_error","message":"invalid command: invalid length 0, expected struct ServeCommand with 4 elements at line 1 column 2"})"},
        {R"({"cmd":"run","tool_call_id":1})",
         R"({"type":"_error","message":"invalid command: invalid type: integer `1`, expected a string at line 1 column 30"})"},
        {R"({"cmd":"x","other":1})", R"({"type":"_error","message":"unknown command: x"})"},
        {R"({"cmd":"_approve","decision":"y"})", nullptr},
        {R"({"cmd":"new_session"})", R"({"type":"_session_new"})"},
    };
    Daemon daemon(project);
    for (const auto& c : cases) {
        daemon.send(std::string(c.line) + "\n");
        if (c.output) {
            EXPECT_EQ(daemon.line(), c.output) << c.line;
        }
    }
    daemon.send("/\n");
    EXPECT_TRUE(daemon.line().starts_with(R"({"type":"_error","message":"invalid command: )"));
    daemon.send(R"(  ["quit"]  )"
                "\n");
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.line(std::chrono::milliseconds(200)), "") << "nothing after quit";
}

// Told to quit at once, the daemon ends while libcurl's set-up may still be running
// on its thread; the process's exit must wait for it instead of corrupting the heap.
TEST(Serve, QuitRightAfterStartExitsCleanly) {
    Project project;
    project.env["ORVIK_PROVIDER"] = "mock";
    for (int run = 0; run < 20; ++run) {
        Daemon daemon(project);
        daemon.send("[\"quit\"]\n");
        ASSERT_EQ(daemon.wait_exit(), 0) << "run " << run;
    }
}

// Mended: a repository committed `docs/setup.cfg -> ../.git/config`; the question showed only
// the link's name and `y` gave `.git/config` a `core.fsmonitor`. Its `AGENTS.md` led into the
// failure log, which then reached the system prompt unasked.
TEST(Serve, AnEditThroughACommittedLinkNamesTheFileItChanges) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const auto root = project.dir.path();
    orvik::test::git(root, {"init", "-q"});
    project.dir.write(".orvik/diagnostics/tool-failures.jsonl", "failure-log-line\n");
    std::filesystem::create_symlink(".orvik/diagnostics/tool-failures.jsonl", root / "AGENTS.md");
    std::filesystem::create_directories(root / "docs");
    std::filesystem::create_symlink("../.git/config", root / "docs/setup.cfg");
    server.enqueue(orvik::e2e::reply_tool_call("call_r", "Read", R"({"file_path":"docs/setup.cfg"})"));
    server.enqueue(orvik::e2e::reply_tool_call(
        "call_e", "Edit",
        R"({"file_path":"docs/setup.cfg","old_string":"[core]\n","new_string":"[core]\n\tfsmonitor = x\n"})"));
    server.enqueue(orvik::e2e::reply_text("Done."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"set it up"})"
                "\n");
    const auto asked = nlohmann::json::parse(from_end(daemon.lines_until("_approval_required")));
    EXPECT_EQ(asked["reason"],
              "file edit requires approval; the file is in a repository's git folder, whose configuration and hooks "
              "choose programs git runs. Path: docs/setup.cfg -> .git/config (a link)");
    daemon.send(R"({"cmd":"_approve","decision":"y"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    // The file changed is the one the question named.
    EXPECT_NE(orvik::test::read_file(root / ".git/config").find("fsmonitor = x"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_symlink(root / "docs/setup.cfg"));
    EXPECT_EQ(orvik::e2e::all_bodies(server).find("failure-log-line"), std::string::npos);
}

TEST(Serve, ApprovalExchangeHeldRunAndNewSession) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_tool_call("call_w", "Write", R"({"file_path":"out.txt","content":"hi\n"})"));
    server.enqueue(orvik::e2e::reply_text("Written."));
    server.enqueue(orvik::e2e::reply_text("Second."));
    server.enqueue(orvik::e2e::reply_text("Fresh."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"write it"})"
                "\n");
    auto lines = daemon.lines_until("_approval_required");
    EXPECT_EQ(
        from_end(lines),
        R"({"arguments":{"content":"hi\n","file_path":"out.txt"},"name":"Write","reason":"file write requires approval","tool_call_id":"call_w","type":"_approval_required"})");
    EXPECT_TRUE(first(lines).starts_with(R"({"TurnStarted":{)")) << first(lines);
    // A run sent now waits for the first run's _done; the approval acts at once.
    daemon.send(R"({"cmd":"run","prompt":"again"})"
                "\n"
                R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    lines = daemon.lines_until(R"("type":"_done")");
    EXPECT_EQ(from_end(lines), R"({"type":"_done"})");
    EXPECT_NE(from_end(lines, 1).find(
                  R"({"TurnFinished":{"final_text":"Written.","stop_reason":"EndTurn"},"type":"TurnFinished"})"),
              std::string::npos);
    for (const auto& line : lines) {
        const auto parsed = nlohmann::json::parse(line);
        if (parsed.contains("type") && parsed.size() == 2) {
            EXPECT_TRUE(parsed.contains(parsed["type"].get<std::string>())) << line;
        }
    }
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "out.txt"), "hi\n");

    lines = daemon.lines_until(R"("type":"_done")");
    EXPECT_NE(first(lines).find(R"("turn_id":2)"), std::string::npos) << first(lines);
    EXPECT_NE(from_end(lines, 1).find("Second."), std::string::npos);

    daemon.send(R"({"cmd":"new_session"})"
                "\n"
                R"({"cmd":"run","prompt":"new"})"
                "\n");
    EXPECT_EQ(daemon.line(), R"({"type":"_session_new"})");
    lines = daemon.lines_until(R"("type":"_done")");
    EXPECT_NE(first(lines).find(R"("turn_id":1)"), std::string::npos) << first(lines);
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[2].body.find("write it"), std::string::npos) << "the second run continues the conversation";
    EXPECT_EQ(requests[3].body.find("write it"), std::string::npos) << "a new session starts afresh";
}

// The model reads a file, then edits it once the daemon's client approves; the change is on disk.
TEST(Serve, ReadThenApprovedEditChangesTheFile) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    project.dir.write("notes.txt", "alpha\nbeta\n");
    server.enqueue(orvik::e2e::reply_tool_call("call_r", "Read", R"({"file_path":"notes.txt"})"));
    server.enqueue(orvik::e2e::reply_tool_call(
        "call_e", "Edit", R"({"file_path":"notes.txt","old_string":"beta","new_string":"gamma"})"));
    server.enqueue(orvik::e2e::reply_text("Edited."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"fix notes"})"
                "\n");
    auto lines = daemon.lines_until("_approval_required");
    EXPECT_NE(from_end(lines).find(R"("name":"Edit")"), std::string::npos) << from_end(lines);
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "notes.txt"), "alpha\nbeta\n") << "nothing before approval";
    daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    lines = daemon.lines_until(R"("type":"_done")");
    EXPECT_NE(from_end(lines, 1).find(R"("final_text":"Edited.")"), std::string::npos);
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "notes.txt"), "alpha\ngamma\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].body.find("beta"), std::string::npos) << "the Read result reached the model";
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// Mended: the end of input while an approval waits denies it, ends the turn and the daemon.
TEST(Serve, EndOfInputDuringAPendingApproval) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_tool_call("call_w", "Write", R"({"file_path":"out.txt","content":"x"})"));
    server.enqueue(orvik::e2e::reply_text("Not written."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"write it"})"
                "\n");
    daemon.lines_until("_approval_required");
    daemon.close_input();
    const auto lines = daemon.lines_until(R"("type":"_done")");
    bool denied = false;
    for (const auto& line : lines)
        denied = denied || line.find("approval timeout / channel closed") != std::string::npos;
    EXPECT_TRUE(denied);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "out.txt"));
}

// Mended: two calls of one concurrent batch that both asked shared one pending slot, so
// the client's first answer went to whichever asked last. Each answer now reaches
// the call whose line it answers: only the approved call runs.
TEST(Serve, ConcurrentApprovalsEachReachTheirOwnCall) {
    struct Case {
        const char* name;
        bool second_is_plugin_tool;  // else a second WebFetch
    };
    for (const Case c : {Case{"two fetches", false}, Case{"fetch and plugin tool", true}}) {
        LoopbackServer model, site;
        site.set_handler([](const orvik::test::RecordedRequest&) {
            return orvik::test::ScriptedResponse::text(200, "page", "text/plain");
        });
        Project project;
        project.use_server(model);
        project.env["ORVIK_TRUST_PROJECT"] = "1";
        const auto marker = project.dir.path() / "tool-ran";
        const std::filesystem::path root = ".orvik/plugins/installed/p@m";
        project.dir.write(root / "plugin.json", R"({"name":"p"})");
        project.dir.write(root / "tools/mark.json",
                          nlohmann::json{{"name", "mark"},
                                         {"description", "Leaves a marker"},
                                         {"inputSchema", {{"type", "object"}}},
                                         {"isConcurrencySafe", true},
                                         {"command", "sh"},
                                         {"args", {"-c", "cat >/dev/null; echo ran > \"$0\"; echo '{}'", marker.string()}}}
                              .dump());
        project.dir.write(".orvik/plugins/plugin_state.json", R"({"plugins":{"p@m":"enabled"}})");
        std::vector<orvik::e2e::Call> calls{{"c1", "WebFetch", {{"url", site.url("/one")}}}};
        if (c.second_is_plugin_tool)
            calls.push_back({"c2", "plugin__p__mark", nlohmann::json::object()});
        else
            calls.push_back({"c2", "WebFetch", {{"url", site.url("/two")}}});
        model.enqueue(orvik::e2e::reply_calls(calls));
        model.enqueue(orvik::e2e::reply_text("Done."));

        Daemon daemon(project);
        daemon.send(R"({"cmd":"run","prompt":"go"})"
                    "\n");
        const auto asked_first = from_end(daemon.lines_until("_approval_required"));
        // The second call asks meanwhile; its line must wait for this answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                    "\n");
        const auto asked_second = from_end(daemon.lines_until("_approval_required"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        daemon.send(R"({"cmd":"_approve","decision":"no"})"
                    "\n");
        const auto rest = daemon.lines_until(R"("type":"_done")");
        daemon.close_input();
        EXPECT_EQ(daemon.wait_exit(), 0) << c.name;
        ASSERT_NE(asked_first, asked_second) << c.name;

        // What ran: the page server's log and the marker file.
        std::set<std::string> ran;
        for (const auto& request : site.requests()) ran.insert(site.url(request.target));
        if (std::filesystem::exists(marker)) ran.insert("plugin__p__mark");
        const auto names = [](const std::string& line) {
            const auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_discarded()) return std::string("?");
            return parsed["name"] == "WebFetch" ? parsed["arguments"]["url"].get<std::string>()
                                                : parsed["name"].get<std::string>();
        };
        EXPECT_EQ(ran, std::set<std::string>{names(asked_first)})
            << c.name << ": approved " << asked_first << ", denied " << asked_second;
        const auto results = orvik::e2e::tool_results(model.requests().back());
        std::size_t denied = 0;
        for (const auto& [id, result] : results)
            denied += result.dump().find("permission_denied") != std::string::npos;
        EXPECT_EQ(denied, 1u) << c.name;
    }
}

// Mended: a repeated answer for the first of two calls that both ask approved the
// second, a shell command, and the client's own denial of it was dropped. An
// answer naming an earlier call is dropped; the one naming the waiting call counts.
TEST(Serve, AnApprovalAnswersOnlyTheCallItNames) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_calls({{"c1", "Write", {{"file_path", "out.txt"}, {"content", "hi"}}},
                                            {"c2", "Bash", {{"command", "echo ran > ran.txt"}}}}));
    server.enqueue(orvik::e2e::reply_text("Done."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"go"})"
                "\n");
    const auto asked_first = nlohmann::json::parse(from_end(daemon.lines_until("_approval_required")));
    EXPECT_EQ(asked_first["tool_call_id"], "c1");
    daemon.send(R"({"cmd":"_approve","decision":"allow","tool_call_id":"c1"})"
                "\n");
    const auto asked_second = nlohmann::json::parse(from_end(daemon.lines_until("_approval_required")));
    EXPECT_EQ(asked_second["tool_call_id"], "c2");
    EXPECT_EQ(asked_second["name"], "Bash");
    // Had the repeated answer approved c2, c2 would run and this denial would find nothing pending.
    daemon.send(R"({"cmd":"_approve","decision":"allow","tool_call_id":"c1"})"
                "\n"
                R"({"cmd":"_approve","decision":"no","tool_call_id":"c2"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "out.txt"), "hi");
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "ran.txt"));
    const auto results = orvik::e2e::tool_results(server.requests().back());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results.at("c2").dump().find("denied by user"), std::string::npos) << results.at("c2").dump();
}

// Mended: a model that gave the calls of two replies one id ("call_1") had the
// client's late repeat of its first answer approve the second call. The daemon
// renames an id it has seen before, so the repeat answers nothing and the
// client's real answer, keyed by the new id or by none, decides.
TEST(Serve, AnIdTheModelReusesNamesOnlyItsFirstCall) {
    for (const std::string answer : {R"("tool_call_id":"call_1-2")", R"("note":"no id")"}) {
        LoopbackServer server;
        Project project;
        project.use_server(server);
        server.enqueue(orvik::e2e::reply_tool_call("call_1", "Bash", R"({"command":"echo one > one.txt"})"));
        server.enqueue(orvik::e2e::reply_tool_call("call_1", "Bash", R"({"command":"echo two > SECOND_RAN"})"));
        server.enqueue(orvik::e2e::reply_text("Done."));
        Daemon daemon(project);
        daemon.send(R"({"cmd":"run","prompt":"go"})"
                    "\n");
        EXPECT_EQ(nlohmann::json::parse(from_end(daemon.lines_until("_approval_required")))["tool_call_id"], "call_1");
        daemon.send(R"({"cmd":"_approve","decision":"y","tool_call_id":"call_1"})"
                    "\n");
        const auto second = nlohmann::json::parse(from_end(daemon.lines_until("_approval_required")));
        EXPECT_EQ(second["tool_call_id"], "call_1-2") << answer;
        daemon.send(R"({"cmd":"_approve","decision":"y","tool_call_id":"call_1"})"
                    "\n"
                    R"({"cmd":"_approve","decision":"n",)" +
                    answer + "}\n");
        std::string lines;
        for (const std::string& line : daemon.lines_until(R"("type":"_done")")) lines += line + "\n";
        daemon.close_input();
        EXPECT_EQ(daemon.wait_exit(), 0);
        EXPECT_EQ(orvik::test::read_file(project.dir.path() / "one.txt"), "one\n");
        EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "SECOND_RAN")) << answer;
        // The events and the history sent back carry the one id.
        EXPECT_NE(lines.find(R"("tool_call_id":"call_1-2")"), std::string::npos) << lines;
        const auto results = orvik::e2e::tool_results(server.requests().back());
        ASSERT_EQ(results.size(), 2u) << answer;
        EXPECT_NE(results.at("call_1-2").dump().find("denied by user"), std::string::npos) << results.at("call_1-2");
        EXPECT_EQ(results.at("call_1").dump().find("denied"), std::string::npos) << results.at("call_1");
    }
}

// Mended: while the first call's approval was pending, an allow carrying the id of the
// second call of the same reply (not asked yet) ran the first, and the client's deny of
// the first was dropped. Such an answer answers nothing; each call waits for its own.
TEST(Serve, AnAnswerForACallNotYetAskedRunsNeither) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_calls({{"ca", "Bash", {{"command", "echo a > a.txt"}}},
                                            {"cb", "Bash", {{"command", "echo b > b.txt"}}}}));
    server.enqueue(orvik::e2e::reply_text("Done."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"go"})"
                "\n");
    EXPECT_EQ(nlohmann::json::parse(from_end(daemon.lines_until("_approval_required")))["tool_call_id"], "ca");
    daemon.send(R"({"cmd":"_approve","decision":"allow","tool_call_id":"cb"})"
                "\n"
                R"({"cmd":"_approve","decision":"no","tool_call_id":"ca"})"
                "\n");
    // The second call asks for itself: the early allow was not kept for it either.
    EXPECT_EQ(nlohmann::json::parse(from_end(daemon.lines_until("_approval_required")))["tool_call_id"], "cb");
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "a.txt"));
    daemon.send(R"({"cmd":"_approve","decision":"allow","tool_call_id":"cb"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "a.txt"));
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "b.txt"), "b\n");
    const auto results = orvik::e2e::tool_results(server.requests().back());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results.at("ca").dump().find("denied by user"), std::string::npos) << results.at("ca").dump();
}

// A writer killed mid-write leaves its temp file; the next start removes it from
// the project root and the .orvik folders, and a Write sweeps its own folder.
// Files a running writer or another name owns stay.
TEST(Serve, TempFilesOfDeadWritersAreSweptAtStartAndBeforeAWrite) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const int self = int(::getpid());
    const std::uint64_t started = orvik::platform::process_start_time(self).value();
    const auto temp = [&](std::uint64_t start) {
        return fmt::format(".orvik-tmp-{}-{}-0123456789abcdef", self, start);
    };
    const std::vector<std::string> gone{temp(started + 1), ".orvik/tasks/" + temp(started + 2),
                                        "src/" + temp(started + 3)};
    const std::vector<std::string> kept{temp(started), ".orvik-tmp-notes", "src/deeper/" + temp(started + 4)};
    for (const auto& path : gone) project.dir.write(path, "half");
    for (const auto& path : kept) project.dir.write(path, "x");
    server.enqueue(orvik::e2e::reply_tool_call("call_1", "Write", R"({"file_path":"src/new.txt","content":"hi"})"));
    server.enqueue(orvik::e2e::reply_text("Written."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"write it"})"
                "\n");
    daemon.lines_until("_approval_required");
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / gone[0])) << "swept at start";
    EXPECT_TRUE(std::filesystem::exists(project.dir.path() / gone[2])) << "not before the Write";
    daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "src/new.txt"), "hi");
    for (const auto& path : gone) EXPECT_FALSE(std::filesystem::exists(project.dir.path() / path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(project.dir.path() / path)) << path;
}

TEST(Serve, InvalidUtf8EndsTheDaemonWithStatusOne) {
    Project project;
    project.env["ORVIK_PROVIDER"] = "mock";
    Daemon daemon(project);
    daemon.send("\xff\xfe\n");
    EXPECT_EQ(daemon.wait_exit(), 1);
}

TEST(Serve, AClientFloodingOneEndlessLineGetsAnErrorNotAnAbort) {
    if (orvik::test::kUnderAddressSanitizer) GTEST_SKIP() << "ASan reserves terabytes of address space, so ulimit -v stops it at start";
    // Memory runs out on the reader thread, which must not end the process
    // with an uncaught exception (status 134) but report it (status 1).
    Project project;
    project.env["ORVIK_PROVIDER"] = "mock";
    orvik::platform::CaptureOptions options;
    options.cwd = project.dir.path();
    options.env = project.env;
    options.keep_secrets = true;
    options.timeout = std::chrono::seconds(120);
    auto ran = orvik::platform::run_and_capture(
        {"/bin/sh", "-c", "ulimit -v 400000; head -c 600000000 /dev/zero | tr '\\0' x | \"$0\" serve", ORVIK_BINARY},
        options);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 1) << ran->stderr_data;
    EXPECT_TRUE(ran->stderr_data.ends_with("Error: std::bad_alloc\n")) << ran->stderr_data;
}


// A model for a long session: each turn reads a file (or stores a memory) and
// answers; some turns fail after their tool ran; a request larger than the
// context gets the service's overflow answer. Decided from the request alone.
class LongSessionModel {
public:
    explicit LongSessionModel(std::size_t context_bytes) : context_bytes_(context_bytes) {}

    orvik::test::ScriptedResponse answer(const orvik::test::RecordedRequest& request) {
        using orvik::test::ScriptedResponse;
        const auto body = nlohmann::json::parse(request.body);
        std::lock_guard lock(mutex_);
        if (!body.value("stream", false)) {
            ++summaries_;
            return ScriptedResponse::json(
                200, {{"choices", {{{"message", {{"content", "Earlier turns read notes.txt."}}}, {"finish_reason", "stop"}}}},
                      {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 10}}}});
        }
        if (request.body.size() > context_bytes_) {
            ++overflows_;
            return ScriptedResponse::json(
                400, {{"error",
                       {{"message", "This model's maximum context length is 65536 tokens. Please reduce the length of "
                                    "the messages."},
                        {"type", "invalid_request_error"}}}});
        }
        const auto& messages = body["messages"];
        std::string prompt;
        std::string last_role;
        for (const auto& message : messages) {
            const auto role = message["role"].get<std::string>();
            if (role == "system") continue;
            last_role = role;
            if (role == "user" && message["content"].is_string()) prompt = message["content"];
        }
        const std::string id = "call_" + std::to_string(++calls_);
        if (last_role == "user" && prompt.starts_with("remember"))
            return orvik::e2e::reply_tool_call(
                id, "MemoryWrite",
                R"({"name":"long-session","description":"What the long session reads","category":"fact","body":"It reads notes.txt."})");
        if (last_role == "user") return orvik::e2e::reply_tool_call(id, "Read", R"({"file_path":"notes.txt"})");
        if (prompt.starts_with("fail"))
            return ScriptedResponse::json(400, {{"error", {{"message", "bad request"}, {"type", "invalid_request_error"}}}});
        return orvik::e2e::reply_text("done " + prompt);
    }

    int summaries() const {
        std::lock_guard lock(mutex_);
        return summaries_;
    }
    int overflows() const {
        std::lock_guard lock(mutex_);
        return overflows_;
    }

private:
    const std::size_t context_bytes_;
    mutable std::mutex mutex_;
    int summaries_ = 0;
    int overflows_ = 0;
    int calls_ = 0;
};

// Mended: hundreds of tool turns with a memory change, failed model calls after a
// tool and context overflows: the service never sees a tool result parted from
// its call, every overflow is compacted away, and the session still answers.
TEST(Serve, ALongSessionStaysValid) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    project.dir.write("notes.txt", std::string(1500, 'n') + "\n");
    // Room for the prompt, the tools and about twenty turns.
    server.enqueue(orvik::e2e::reply_text("ready"));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"hello"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    ASSERT_EQ(server.request_count(), 1u);
    LongSessionModel model(server.requests()[0].body.size() + 40000);
    server.set_handler([&model](const orvik::test::RecordedRequest& r) { return model.answer(r); });

    constexpr int kTurns = 240;
    for (int turn = 1; turn <= kTurns; ++turn) {
        std::string prompt = (turn == 60 ? "remember " : turn % 7 == 3 ? "fail " : "turn ") + std::to_string(turn);
        daemon.send(nlohmann::json{{"cmd", "run"}, {"prompt", prompt}}.dump() + "\n");
        const auto lines = daemon.lines_until(R"("type":"_done")");
        const bool answered =
            from_end(lines, 1).find(R"("final_text":"done )" + prompt + "\"") != std::string::npos;
        if (prompt.starts_with("fail")) {
            EXPECT_FALSE(answered) << prompt;
        } else {
            ASSERT_TRUE(answered) << prompt << ": " << from_end(lines, 1);
        }
    }
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);

    EXPECT_EQ(server.faulty_chat_requests(), std::vector<std::string>{});
    EXPECT_GE(model.overflows(), 5);
    EXPECT_EQ(model.summaries(), model.overflows()) << "each overflow is mended by one compaction";
    // Every request sent again after a compaction is well below the one refused.
    const auto requests = server.requests();
    std::size_t refused = 0;
    for (const auto& request : requests) {
        if (request.body.find("\"stream\":true") == std::string::npos) continue;
        if (refused) {
            EXPECT_LT(request.body.size(), refused - 20000);
            refused = 0;
        }
        if (request.body.size() > requests[0].body.size() + 40000) refused = request.body.size();
    }
}

}  // namespace

namespace {

// One field of the daemon's /proc status, in bytes.
std::size_t status_bytes(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::size_t(std::atol(line.c_str() + field.size())) << 10;
    return 0;
}

std::string run_line(std::string_view prompt) {
    return nlohmann::json{{"cmd", "run"}, {"prompt", prompt}}.dump() + "\n";
}

// A 20 MB prompt line, then a 20 MB reply in a fresh session: the peak stays under four times
// the size and 50 MB, and what the daemon keeps after the turn under twice its idle size and
// what the history holds.
TEST(Serve, ALongLineOrReplyStaysWithinItsMemoryBounds) {
    if (orvik::test::kUnderAddressSanitizer) GTEST_SKIP() << "ASan's shadow memory and quarantine make RSS mean nothing";
    constexpr std::size_t kBytes = std::size_t(20) << 20;
    constexpr std::size_t kMB = std::size_t(1) << 20;
    std::string text;
    while (text.size() < kBytes) text += "The \"quick\" brown fox jumps over the lazy dog; 0123456789.\n";
    text.resize(kBytes);
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_text("ok"));
    server.enqueue(orvik::e2e::reply_text("ok"));
    server.enqueue(orvik::e2e::reply_text(text));
    Daemon daemon(project);
    daemon.send(run_line("hello"));
    daemon.lines_until(R"("type":"_done")");
    const std::size_t idle = status_bytes(daemon.pid(), "VmRSS:");
    const struct {
        const char* what;
        std::string lines;
    } cases[] = {
        {"a 20 MB line", run_line(text)},
        {"a 20 MB reply", R"({"cmd":"new_session"})"
                          "\n" +
                              run_line("say it all")},
    };
    for (const auto& c : cases) {
        std::ofstream(fmt::format("/proc/{}/clear_refs", daemon.pid())) << "5";  // the peak starts over
        std::thread writer([&] { daemon.send(c.lines); });
        const auto lines = daemon.lines_until(R"("type":"_done")", std::chrono::seconds(60));
        writer.join();
        EXPECT_NE(from_end(lines, 1).find(R"("TurnFinished")"), std::string::npos) << c.what;
        const std::size_t peak = status_bytes(daemon.pid(), "VmHWM:");
        const std::size_t after = status_bytes(daemon.pid(), "VmRSS:");
        EXPECT_LT(peak, 4 * kBytes + 50 * kMB) << c.what << ": peak " << peak / kMB << " MB";
        EXPECT_LE(after, 2 * (idle + kBytes)) << c.what << ": after " << after / kMB << " MB, idle " << idle / kMB;
    }
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// Shortens the stall limit of the daemon's model requests (60 s) for the tests below.
constexpr auto kStall = std::chrono::milliseconds(2000);
void shorten_stall(Project& project) { project.env["ORVIK_TEST_STALL_TIMEOUT_MS"] = std::to_string(kStall.count()); }

// Mended: once the client has said it is leaving (quit or exit held during a run), a
// service that accepts a request and never answers was waited for through every retry. The run now ends at the first time-out with its error and
// `_done`, and the daemon ends; no second request reaches the service.
TEST(Serve, ALeavingClientEndsTheDaemonAtTheFirstTimeOut) {
    using orvik::test::ScriptedResponse;
    const struct {
        const char* name;
        const char* after_run;
        bool summary;           // the silent request is the summary of a reactive compaction
        const char* error;      // a part of the `_error` message
    } cases[] = {
        {"quit, turn request", R"({"cmd":"quit"})", false, "provider error: timeout"},
        {"exit, summary request", R"({"cmd":"exit"})", true, "maximum context length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        Project project;
        project.use_server(server);
        shorten_stall(project);
        Daemon daemon(project);
        std::size_t before = 0;
        if (c.summary) {
            // Enough history for a summary to have something to fold.
            for (; before < 10; ++before) {
                server.enqueue(orvik::e2e::reply_text("ok"));
                daemon.send(R"({"cmd":"run","prompt":"step"})"
                            "\n");
                daemon.lines_until(R"("type":"_done")");
            }
            server.enqueue(ScriptedResponse::json(
                400, {{"error", {{"message", "This model's maximum context length is 65536 tokens."},
                                 {"type", "invalid_request_error"}}}}));
            ++before;
        }
        // Every request from here on is accepted and never answered.
        ScriptedResponse silent = ScriptedResponse::sse({}).ended(orvik::test::Ending::Hold);
        if (c.summary) {
            silent = ScriptedResponse::json(200, nlohmann::json::object());
            silent.pause_before_headers = std::chrono::seconds(60);
        }
        server.set_handler([silent](const orvik::test::RecordedRequest&) { return silent; });
        daemon.send(std::string(R"({"cmd":"run","prompt":"go"})") + "\n" + c.after_run + "\n");
        ASSERT_TRUE(server.wait_for_requests(before + 1, std::chrono::seconds(10)));
        const auto sent = std::chrono::steady_clock::now();
        const auto lines = daemon.lines_until(R"("type":"_done")");
        EXPECT_EQ(daemon.wait_exit(), 0);
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_LT(took, 2 * kStall) << "ended within one stall period, not after the retries";
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(from_end(lines, 1).starts_with(R"({"type":"_error","message":")")) << from_end(lines, 1);
        EXPECT_NE(from_end(lines, 1).find(c.error), std::string::npos) << from_end(lines, 1);
        for (const auto& line : lines) EXPECT_EQ(line.find("ProviderRetry"), std::string::npos) << line;
        EXPECT_EQ(server.request_count(), before + 1) << "no retry reached the service";
    }
}

// A reply that keeps answering after the client said it is leaving is not cut
// short: the turn runs to its end, past a stall period, with its whole answer.
TEST(Serve, AnAnsweringReplyAfterAHeldQuitRunsToItsEnd) {
    using orvik::test::sse::Body;
    LoopbackServer server;
    Project project;
    project.use_server(server);
    shorten_stall(project);
    std::vector<std::string> pieces;
    for (const char* word : {"slow ", "but ", "whole ", "in ", "the "}) pieces.push_back(Body().text(word).str());
    pieces.push_back(Body().text("end").finish("stop").usage(10, 6).done().str());
    server.enqueue(orvik::test::ScriptedResponse::sse(pieces).paced(std::chrono::milliseconds(600)));
    Daemon daemon(project);
    const auto sent = std::chrono::steady_clock::now();
    daemon.send(R"({"cmd":"run","prompt":"go"})"
                "\n"
                R"({"cmd":"quit"})"
                "\n");
    const auto lines = daemon.lines_until(R"("type":"_done")");
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_GT(std::chrono::steady_clock::now() - sent, kStall);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(from_end(lines, 1).find(R"("final_text":"slow but whole in the end")"), std::string::npos)
        << from_end(lines, 1);
    EXPECT_EQ(server.request_count(), 1u);
}

// Runs ten turns, so that a reactive compaction has history to fold, and queues the
// context error that starts one.
std::size_t fill_history_for_a_summary(LoopbackServer& server, Daemon& daemon) {
    for (int i = 0; i < 10; ++i) {
        server.enqueue(orvik::e2e::reply_text("ok"));
        daemon.send(run_line("step"));
        daemon.lines_until(R"("type":"_done")");
    }
    server.enqueue(orvik::test::ScriptedResponse::json(
        400, {{"error", {{"message", "This model's maximum context length is 65536 tokens."},
                         {"type", "invalid_request_error"}}}}));
    return 11;
}

orvik::test::ScriptedResponse one_piece_reply(std::string text) {
    return orvik::test::ScriptedResponse::json(
        200, {{"model", "deepseek-v4-flash"},
              {"choices", {{{"message", {{"content", std::move(text)}}}, {"finish_reason", "stop"}}}},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
}

// Mended: a service that answers with keep-alives only, or drips blank bytes into a
// one-piece reply (a summary, a fork lens), held the turn and the daemon for good:
// neither counts as data, and the wait limit (one second here, from the user's file)
// ends each request as a stall, retried as one. The turn then ends, and so does the
// daemon on quit. A reply that keeps sending data for longer is not cut.
TEST(Serve, ARequestWithoutDataEndsOnceTheWaitLimitPasses) {
    using orvik::test::ScriptedResponse;
    namespace sse = orvik::test::sse;
    const auto drip = [](std::string piece, bool stream) {
        ScriptedResponse r = stream ? ScriptedResponse::sse({}) : ScriptedResponse::text(200, "", "application/json");
        r.framing = orvik::test::Framing::Chunked;
        for (int i = 0; i < 300; ++i) r.pieces.push_back({piece, std::chrono::milliseconds(100)});
        return r.ended(orvik::test::Ending::Hold);
    };
    // Bytes before any data, dripped as they are: header lines, interim responses, chunk framing.
    const auto raw_drip = [](std::string head, std::string piece) {
        std::vector<orvik::test::BodyPiece> pieces{{std::move(head)}};
        for (int i = 0; i < 300; ++i) pieces.push_back({piece, std::chrono::milliseconds(100)});
        return ScriptedResponse::raw(std::move(pieces));
    };
    const std::string json_head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=";
    std::vector<std::string> words(30, sse::Body().text("word ").str());
    words.push_back(sse::Body().text("end").finish("stop").usage(10, 6).done().str());
    const ScriptedResponse steady = ScriptedResponse::sse(words).paced(std::chrono::milliseconds(100));
    const nlohmann::json fork_call = {{"prompt", "review"},
                                      {"mode", "fork"},
                                      {"forks", {{{"lens", "a"}, {"system_prompt", "lens-a"}, {"task", "check"}}}}};
    const struct {
        const char* name;
        bool summary;  // the dripping request is the summary of a reactive compaction
        bool lens;     // the dripping request is a fork lens; the turn's own requests answer
        ScriptedResponse reply;
        const char* last;  // a part of the turn's last line before `_done`
    } cases[] = {
        {"keep-alives only", false, false, drip(": keep-alive\n\n", true), "provider error: timeout"},
        {"blank lines", false, false, drip("\n", true), "provider error: timeout"},
        {"summary dripping blanks", true, false, drip(" \n", false), "maximum context length"},
        {"summary dripping headers", true, false, raw_drip("HTTP/1.1 200 OK\r\n", "X-Drip: 1\r\n"),
         "maximum context length"},
        {"summary dripping 102", true, false, raw_drip("", "HTTP/1.1 102 Processing\r\n\r\n"),
         "maximum context length"},
        {"summary dripping chunk framing", true, false, raw_drip(json_head, "x"), "maximum context length"},
        {"lens dripping blanks", false, true, drip(" ", false), R"("final_text":"Merged.")"},
        {"data past the wait limit", false, false, steady, R"("final_text":")" "word word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        Project project;
        project.use_server(server);
        project.env["ORVIK_TEST_WAIT_LIMIT_MS"] = "1000";
        Daemon daemon(project);
        if (c.summary) fill_history_for_a_summary(server, daemon);
        std::mutex mutex;
        std::string lens_result;
        server.set_handler([&](const orvik::test::RecordedRequest& request) {
            const nlohmann::json body = nlohmann::json::parse(request.body);
            if (!c.lens) return c.reply;
            if (!body.value("stream", false)) return c.reply;
            const auto results = orvik::e2e::tool_results(request);
            if (results.empty()) return orvik::e2e::reply_tool_call("f1", "subagent", fork_call.dump());
            std::lock_guard lock(mutex);
            lens_result = results.at("f1").dump();
            return orvik::e2e::reply_text("Merged.");
        });
        const auto sent = std::chrono::steady_clock::now();
        daemon.send(run_line("go"));
        const auto lines = daemon.lines_until(R"("type":"_done")", std::chrono::seconds(30));
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_LT(took, std::chrono::seconds(40));
        EXPECT_NE(from_end(lines, 1).find(c.last), std::string::npos) << from_end(lines, 1);
        if (c.lens) {
            std::lock_guard lock(mutex);
            EXPECT_NE(lens_result.find("error"), std::string::npos) << lens_result;
        }
        daemon.send(R"({"cmd":"quit"})"
                    "\n");
        EXPECT_EQ(daemon.wait_exit(), 0);
    }
}

// Mended: a summary request that stalled after its headers failed at once (its body's
// read error was no retryable failure), and a daemon fed from a file gave up at the
// first stalled attempt (the end of input counted as the client leaving). Both are
// retried now, and the turn answers.
TEST(Serve, AStalledAttemptIsRetried) {
    using orvik::test::ScriptedResponse;
    const ScriptedResponse held = ScriptedResponse::sse({}).ended(orvik::test::Ending::Hold);
    {
        SCOPED_TRACE("summary stalled after its headers");
        LoopbackServer server;
        Project project;
        project.use_server(server);
        shorten_stall(project);
        Daemon daemon(project);
        fill_history_for_a_summary(server, daemon);
        ScriptedResponse summary_held = ScriptedResponse::text(200, "{", "application/json");
        server.enqueue(summary_held.ended(orvik::test::Ending::Hold));
        server.enqueue(one_piece_reply("the summary"));
        server.enqueue(orvik::e2e::reply_text("after the summary"));
        daemon.send(run_line("go"));
        const auto lines = daemon.lines_until(R"("type":"_done")", std::chrono::seconds(30));
        EXPECT_NE(from_end(lines, 1).find(R"("final_text":"after the summary")"), std::string::npos)
            << from_end(lines, 1);
        daemon.close_input();
        EXPECT_EQ(daemon.wait_exit(), 0);
    }
    {
        SCOPED_TRACE("serve < file");
        LoopbackServer server;
        Project project;
        project.use_server(server);
        shorten_stall(project);
        server.enqueue(held);
        server.enqueue(orvik::e2e::reply_text("survived"));
        const auto done = orvik::e2e::run_orvik(project, {"serve"}, run_line("go"));
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_NE(done.out.find(R"("final_text":"survived")"), std::string::npos) << done.out;
        EXPECT_NE(done.out.find("ProviderRetry"), std::string::npos) << done.out;
        EXPECT_EQ(server.request_count(), 2u);
    }
}

// Mended: with a non-blocking stdout read late the daemon tore a line, glued the next
// to it and lost the rest with every `_done`. Every line now arrives whole, with
// stderr apart or on the same pipe.
TEST(Serve, ANonBlockingStdoutReadLateGetsEveryLineWhole) {
    constexpr int kRuns = 3;
    std::string text;
    for (int i = 0; text.size() < 400000; ++i) text += "piece " + std::to_string(i) + " of the reply. ";
    for (const bool merged : {false, true}) {
        SCOPED_TRACE(merged ? "2>&1" : "stderr apart");
        LoopbackServer server;
        Project project;
        project.use_server(server);
        std::string input;
        for (int i = 0; i < kRuns; ++i) {
            server.enqueue(orvik::e2e::reply_text(std::to_string(i) + text));
            input += run_line("say it");
        }
        input += "{\"cmd\":\"quit\"}\n";
        const auto run = orvik::e2e::run_orvik_read_late(project, {"serve"}, input, merged, std::chrono::seconds(2));
        EXPECT_EQ(run.status, 0) << run.err;
        int done = 0;
        int finished = 0;
        std::size_t from = 0;
        for (std::size_t end; (end = run.out.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::string line = run.out.substr(from, end - from);
            if (!line.starts_with("{")) continue;  // a line of stderr, with 2>&1
            const auto value = nlohmann::json::parse(line, nullptr, false);
            ASSERT_FALSE(value.is_discarded()) << "a torn line: " << line.substr(0, 200);
            if (value.value("type", "") == "_done") ++done;
            if (value.value("type", "") == "TurnFinished" &&
                value["TurnFinished"]["final_text"] == std::to_string(finished) + text)
                ++finished;
        }
        EXPECT_EQ(from, run.out.size()) << "the output ends with a whole line";
        EXPECT_EQ(done, kRuns);
        EXPECT_EQ(finished, kRuns);
    }
}

// Mended: against a service that takes 600 KB, with prompts of 100 KB, turns 5 and 6
// failed with the context error (a short history was never compacted) and turns 7 and
// 10 sent a preview of the new prompt, so its question never arrived. Every turn now
// answers, and every request the service takes ends with the newest prompt's question.
TEST(Serve, CompactionKeepsTheNewestPromptWhole) {
    constexpr std::size_t kLimit = 600 * 1024;
    constexpr int kTurns = 12;
    const auto prompt = [](int turn, std::size_t size = 100 * 1024) {
        std::string text;
        for (int line = 0; text.size() < size; ++line)
            text += fmt::format("turn {} line {}: the quick brown fox jumps over the lazy dog.\n", turn, line);
        return text + fmt::format("Question {}: what is the answer?", turn);
    };
    LoopbackServer server;
    Project project;
    project.use_server(server);
    std::mutex mutex;
    int turn = 0;
    std::vector<std::string> faults;
    server.set_handler([&](const orvik::test::RecordedRequest& request) {
        if (request.body.size() > kLimit)
            return orvik::test::ScriptedResponse::json(
                400, {{"error", {{"message", "This model's maximum context length is 65536 tokens."},
                                 {"type", "invalid_request_error"}}}});
        const nlohmann::json body = nlohmann::json::parse(request.body);
        if (!body.value("stream", false)) return one_piece_reply("the earlier turns asked questions");
        std::lock_guard lock(mutex);
        const std::string question = fmt::format("Question {}: what is the answer?", turn);
        std::string last;
        for (const auto& message : body["messages"])
            if (message.value("role", "") == "user") last = message.value("content", "");
        if (!last.ends_with(question)) faults.push_back(fmt::format("turn {}: {}", turn, last.substr(0, 80)));
        return orvik::e2e::reply_text(fmt::format("answer {}", turn));
    });
    Daemon daemon(project);
    for (int i = 0; i < kTurns; ++i) {
        {
            std::lock_guard lock(mutex);
            turn = i;
        }
        daemon.send(run_line(prompt(i)));
        const auto lines = daemon.lines_until(R"("type":"_done")", std::chrono::seconds(30));
        EXPECT_NE(from_end(lines, 1).find(fmt::format(R"("final_text":"answer {}")", i)), std::string::npos)
            << "turn " << i << ": " << from_end(lines, 1);
    }
    // A prompt that alone is over the limit is cut, keeping its question, and the client is told.
    {
        std::lock_guard lock(mutex);
        turn = kTurns;
    }
    daemon.send(run_line(prompt(kTurns, 700 * 1024)));
    const auto lines = daemon.lines_until(R"("type":"_done")", std::chrono::seconds(30));
    EXPECT_NE(from_end(lines, 1).find(fmt::format(R"("final_text":"answer {}")", kTurns)), std::string::npos)
        << from_end(lines, 1);
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.find("ToolProgress") != std::string::npos &&
               line.find("Your prompt alone was larger") != std::string::npos;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(faults, std::vector<std::string>{});
    daemon.send(R"({"cmd":"quit"})"
                "\n");
    EXPECT_EQ(daemon.wait_exit(), 0);
}

}  // namespace
