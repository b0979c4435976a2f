// The task tools through orvik serve: tasks made, listed, updated and stopped by the model, then seen by a new daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_support.hpp"
#include "support/sse_script.hpp"

namespace {

using nlohmann::json;
using orvik::e2e::contains;
using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::e2e::reply_calls;
using orvik::e2e::tool_results;
using orvik::test::LoopbackServer;
using orvik::test::RecordedRequest;
using orvik::test::ScriptedResponse;

// Directory iteration has no fixed order, so the names are sorted before a caller compares them
// with a list. The lock file is skipped because it sits among the task files but isn't one. A
// missing folder makes the iterator throw, which fails the test.
std::vector<std::string> sorted_files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != ".lock") names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the exact text of a task file for a byte-for-byte comparison, so key order, indentation
// and the missing final newline all count. The description is derived as "step " plus the subject,
// so a task checked here must be created that way: subject "build" needs "step build". The status
// takes the stored spelling, such as InProgress, not the tool's in_progress. The error key appears
// only when a text is passed.
std::string expected_file(const std::string& id, const std::string& subject, const std::string& status,
                          const char* error = nullptr) {
    std::string text = "{\n  \"id\": \"" + id + "\",\n  \"subject\": \"" + subject +
                       "\",\n  \"description\": \"step " + subject + "\",\n  \"status\": \"" + status +
                       "\",\n  \"blocked_by\": [],\n  \"blocks\": []";
    if (error) text += ",\n  \"error\": \"" + std::string(error) + "\"";
    return text + "\n}";
}

// The prompt is pasted into the JSON command without escaping, so it must hold no quotes,
// backslashes or line breaks. Waiting for the _done event means the turn is over before a caller
// looks at the server's recorded requests.
std::vector<std::string> run_turn(Daemon& daemon, std::string_view prompt) {
    daemon.send(R"({"cmd":"run","prompt":")" + std::string(prompt) + "\"}\n");
    return daemon.lines_until(R"("type":"_done")");
}

TEST(TasksE2E, ModelKeepsATaskListThatASecondDaemonSees) {
    LoopbackServer server;
    Project project;
    project.use_server(server);

    // The replies depend on the ids the tools hand out, so the script reads them from each request.
    std::mutex mutex;
    std::string first, second;
    // The step is chosen by which call ids already have results in the request, not by a counter.
    // No results gives the two creates; c1 and c2 give the listing; c3 gives the update and stop;
    // c4 gives the closing text. This relies on each request still carrying the turn's earlier
    // results.
    server.set_handler([&](const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        const auto results = tool_results(request);
        if (results.empty())
            return reply_calls({{"c1", "TaskCreate", {{"subject", "build"}, {"description", "step build"}}},
                                {"c2", "TaskCreate", {{"subject", "test"}, {"description", "step test"}}}});
        if (!results.contains("c3")) {
            first = results.at("c1").value("task_id", "");
            second = results.at("c2").value("task_id", "");
            return reply_calls({{"c3", "TaskList", json::object()}});
        }
        // Both calls go out in one reply but touch different tasks, so the outcome doesn't depend
        // on which runs first.
        if (!results.contains("c4"))
            return reply_calls({{"c4", "TaskUpdate", {{"task_id", first}, {"status", "in_progress"}}},
                                {"c5", "task_stop", {{"task_id", second}}}});
        return orvik::e2e::reply_text("Tracked.");
    });

    Daemon daemon(project);
    auto lines = run_turn(daemon, "plan the work");
    EXPECT_NE(orvik::e2e::from_end(lines, 1).find(R"("final_text":"Tracked.")"), std::string::npos)
        << orvik::e2e::from_end(lines);
    // The daemon must have exited before the ids and task files are read: after that no request
    // can still be changing them.
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);

    const auto requests = server.requests();
    // Three replies with tool calls plus the closing text make four requests. This stops the test
    // early because entries up to index 3 are read below.
    ASSERT_EQ(requests.size(), 4u);
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second) << "two creates in one reply get two ids";
    // The search starts at index 5, so the leading five characters are left unchecked and the rest
    // must be lowercase hex digits.
    for (const auto& id : {first, second})
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;

    // Results travel in the request after the reply that made the calls, so the creates from the
    // first reply show up in requests[1], the listing in requests[2] and the changes in
    // requests[3].
    const auto created = tool_results(requests[1]);
    EXPECT_EQ(created.at("c1"), json({{"status", "created"}, {"task_id", first}}));
    const auto listed = tool_results(requests[2]).at("c3");
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& task : listed) EXPECT_EQ(task["status"], "Pending");
    const auto changed = tool_results(requests[3]);
    EXPECT_EQ(changed.at("c4"), json({{"status", "in_progress"}, {"task_id", first}, {"updated", true}}));
    EXPECT_EQ(changed.at("c5"), json({{"cancellation_requested", false},
                                      {"status", "cancelled"},
                                      {"stopped", true},
                                      {"task_id", second}}));

    const auto folder = project.dir.path() / ".orvik/tasks";
    // The two creates may run side by side, so either may take the smaller id.
    std::vector<std::string> expected_names{first + ".json", second + ".json"};
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(sorted_files(folder), expected_names);
    EXPECT_EQ(orvik::test::read_file(folder / (first + ".json")), expected_file(first, "build", "InProgress"));
    EXPECT_EQ(orvik::test::read_file(folder / (second + ".json")),
              expected_file(second, "test", "Cancelled", "stopped by user"));

    // A second daemon in the same project loads both tasks from their files.
    LoopbackServer again;
    project.use_server(again);
    // Two replies are queued for one turn: the first asks for the listing, the second ends the
    // turn. The listing's result is therefore in the second request.
    again.enqueue(reply_calls({{"l1", "TaskList", json::object()}}));
    again.enqueue(orvik::e2e::reply_text("Listed."));
    Daemon next(project);
    run_turn(next, "what is open?");
    next.close_input();
    EXPECT_EQ(next.wait_exit(), 0);
    const auto second_requests = again.requests();
    ASSERT_EQ(second_requests.size(), 2u);
    std::map<std::string, std::string> statuses;
    const auto relisted = tool_results(second_requests[1]);
    // Keying by id makes the comparison independent of the order in which the tasks are listed.
    for (const auto& task : relisted.at("l1")) statuses[task["id"]] = task["status"];
    EXPECT_EQ(statuses, (std::map<std::string, std::string>{{first, "InProgress"}, {second, "Cancelled"}}));
}


// Mended: two daemons on one project (a chat beside an editor's daemon) each
// kept the task list they loaded first, so one did not find the other's new
// task and showed its completed one pending. Each now reads the folder again
// once the other changed it.
TEST(TasksE2E, TwoDaemonsOnOneProjectShareOneTaskList) {
    LoopbackServer server_a, server_b;
    Project project_a;
    project_a.use_server(server_a);
    Project project_b;
    // Daemon B works in A's directory, so both use the same task folder, while project_b still
    // points B at its own server.
    project_b.cwd = project_a.dir.path();
    project_b.use_server(server_b);
    // Both daemons start before any task exists, so whatever B reports later can't come from what
    // it read at startup.
    Daemon a(project_a);
    Daemon b(project_b);
    // Runs one turn with a single round of tool calls and returns the results from the last
    // request. Both replies must be queued before the prompt is sent. Keeping a server per daemon
    // ensures that the last request belongs to the daemon that was prompted, and fresh call ids in
    // each turn keep lookups from matching an older result.
    const auto turn = [](LoopbackServer& server, Daemon& daemon, const std::vector<orvik::e2e::Call>& calls) {
        server.enqueue(reply_calls(calls));
        server.enqueue(orvik::e2e::reply_text("ok"));
        run_turn(daemon, "go");
        return tool_results(server.requests().back());
    };
    const std::string one =
        turn(server_a, a, {{"a1", "TaskCreate", {{"subject", "one"}, {"description", "step one"}}}})
            .at("a1")
            .value("task_id", "");
    EXPECT_EQ(turn(server_b, b, {{"b1", "TaskList", json::object()}}).at("b1").size(), 1u);
    // B has just listed one pending task. This turn adds a file and changes an existing one, so B
    // has to notice both kinds of change.
    const auto made = turn(server_a, a,
                           {{"a2", "TaskCreate", {{"subject", "two"}, {"description", "step two"}}},
                            {"a3", "TaskUpdate", {{"task_id", one}, {"status", "completed"}}}});
    const std::string two = made.at("a2").value("task_id", "");
    ASSERT_FALSE(two.empty());
    const auto seen = turn(server_b, b,
                           {{"b2", "TaskGet", {{"task_id", two}}},
                            {"b3", "TaskGet", {{"task_id", one}}},
                            {"b4", "TaskUpdate", {{"task_id", two}, {"status", "in_progress"}}}});
    EXPECT_EQ(seen.at("b2").value("subject", ""), "two") << seen.at("b2");
    EXPECT_EQ(seen.at("b3").value("status", ""), "Completed") << seen.at("b3");
    EXPECT_EQ(seen.at("b4").value("updated", false), true) << seen.at("b4");
    const auto folder = project_a.dir.path() / ".orvik/tasks";
    // A created this task and B updated it, so the full comparison also shows that B's write kept
    // the subject and description A stored.
    EXPECT_EQ(orvik::test::read_file(folder / (two + ".json")), expected_file(two, "two", "InProgress"));

    // A's background run ends while B has its task listed; B's update keeps the run's output.
    orvik::e2e::Gate child_reply;
    // The parent's and the child's requests can arrive in either order, so a fixed queue could
    // hand a reply to the wrong one. The handler tells them apart by the system message.
    server_a.set_handler([&](const RecordedRequest& request) {
        const json body = json::parse(request.body);
        const std::string system = body["messages"][0].value("content", "");
        if (contains(system, "# Subagent Output Contract")) {
            auto reply = orvik::e2e::reply_text("the survey's findings");
            // The gate holds back the child's reply until the test opens it, which keeps the run
            // unfinished while B lists the tasks.
            reply.pieces.front().gate = [&] { child_reply.wait(); };
            return reply;
        }
        if (tool_results(request).contains("s1")) return orvik::e2e::reply_text("started");
        return orvik::e2e::reply_tool_call("s1", "subagent", R"({"prompt":"survey","run_in_background":true})");
    });
    run_turn(a, "survey in the background");
    // The child's own request may be recorded after the parent's last one.
    std::string run;
    for (const auto& request : server_a.requests())
        if (const auto results = tool_results(request); results.contains("s1"))
            run = results.at("s1").value("task_id", "");
    ASSERT_FALSE(run.empty());
    // This listing must come before the gate opens, so that what B has read of the run predates
    // its output.
    const auto listed = turn(server_b, b, {{"b5", "TaskList", json::object()}}).at("b5");
    EXPECT_TRUE(contains(listed.dump(), "InProgress")) << listed;
    child_reply.open();
    const auto output_on_disk = [&] {
        const auto text = orvik::test::read_file(folder / (run + ".json"));
        return contains(text, "the survey's findings");
    };
    // The run ends outside any turn, so there is no event to wait for here and the file is polled:
    // 1500 tries 20 ms apart, about 30 seconds at most.
    for (int i = 0; i < 1500 && !output_on_disk(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(output_on_disk());
    // The update names only a status. If B wrote back the task as it was at its last listing, the
    // findings would vanish from the file, which the check after it would catch.
    const auto updated = turn(server_b, b, {{"b6", "TaskUpdate", {{"task_id", run}, {"status", "completed"}}}});
    EXPECT_EQ(updated.at("b6").value("updated", false), true) << updated.at("b6");
    EXPECT_TRUE(output_on_disk()) << orvik::test::read_file(folder / (run + ".json"));
    a.close_input();
    b.close_input();
    EXPECT_EQ(a.wait_exit(), 0);
    EXPECT_EQ(b.wait_exit(), 0);
}

}  // namespace
