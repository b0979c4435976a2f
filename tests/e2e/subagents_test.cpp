// Sub-agents through orvik serve: one loopback script answers the parent's and the children's model requests.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_support.hpp"
#include "support/sse_script.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvik::e2e::Daemon;
using orvik::e2e::from_end;
using orvik::e2e::Project;
using orvik::e2e::reply_calls;
using orvik::e2e::reply_text;
using orvik::e2e::reply_tool_call;
using orvik::e2e::tool_results;
using orvik::test::LoopbackServer;
using orvik::test::RecordedRequest;
using orvik::test::ScriptedResponse;

// Who sent a model request: the parent's turn, an agent-mode child (its system
// prompt ends with the child output contract) or a fork lens (no streaming).
enum class Sender { Parent, Child, Lens };

Sender sender_of(const json& body) {
    if (!body.value("stream", false)) return Sender::Lens;
    const auto& system = body["messages"][0];
    const bool child = system["role"] == "system" &&
                       system["content"].get<std::string>().find("# Subagent Output Contract") != std::string::npos;
    return child ? Sender::Child : Sender::Parent;
}

std::vector<std::string> run_turn(Daemon& daemon, std::string_view prompt) {
    daemon.send(R"({"cmd":"run","prompt":")" + std::string(prompt) + "\"}\n");
    return daemon.lines_until(R"("type":"_done")", std::chrono::seconds(30));
}

std::string final_text_line(const std::vector<std::string>& lines) { return from_end(lines, 1); }

// One turn of a daemon that ends the turn with `final_text`, then the daemon's clean end.
void run_one_turn(const Project& project, std::string_view prompt, std::string_view final_text) {
    Daemon daemon(project);
    const auto lines = run_turn(daemon, prompt);
    EXPECT_NE(final_text_line(lines).find(R"("final_text":")" + std::string(final_text) + "\""), std::string::npos)
        << final_text_line(lines);
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

using orvik::e2e::Gate;

json read_json_file(const fs::path& path) { return json::parse(orvik::test::read_file(path)); }

// Waits until `done` holds, checking every few milliseconds; false after `limit`.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c",
                                  "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = orvik::platform::run_and_capture(argv, {.cwd = dir});
    if (!run || run->exit_code != 0) throw std::runtime_error("git failed: " + (run ? run->stderr_data : run.error().message));
    return run->stdout_data;
}

// A repository at `repo` whose one commit holds `file` with `text`.
void commit_one_file(const fs::path& repo, const fs::path& file, std::string_view text) {
    git(repo, {"init", "-q"});
    std::ofstream(repo / file) << text;
    git(repo, {"add", file.string()});
    git(repo, {"commit", "-q", "-m", "one"});
}

TEST(SubagentsE2E, ExploreChildReadsAFileAndTheParentGetsItsAnswer) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    project.dir.write("notes.txt", "the meeting moved to thursday\n");

    server.set_handler([](const RecordedRequest& request) {
        const json body = json::parse(request.body);
        const auto results = tool_results(request);
        if (sender_of(body) == Sender::Child) {
            if (results.empty()) return reply_tool_call("r1", "Read", R"({"file_path":"notes.txt"})");
            return reply_text("The notes say the meeting moved to thursday.");
        }
        if (results.empty())
            return reply_tool_call(
                "s1", "subagent",
                R"({"description":"read the notes","prompt":"What do the notes say?","subagent_type":"Explore"})");
        return reply_text("Thursday.");
    });

    run_one_turn(project, "when is the meeting?", "Thursday.");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The child's second request carries what Read found.
    const auto read = tool_results(requests[2]);
    ASSERT_TRUE(read.contains("r1"));
    EXPECT_NE(read.at("r1").dump().find("thursday"), std::string::npos) << read.at("r1");

    const json result = tool_results(requests[3]).at("s1");
    EXPECT_EQ(result["status"], "completed");
    EXPECT_EQ(result["agent_type"], "Explore");
    EXPECT_EQ(result["description"], "read the notes");
    EXPECT_EQ(result["final_text"], "The notes say the meeting moved to thursday.");
    EXPECT_EQ(result["final_text_truncated"], false);
    EXPECT_EQ(result["tool_call_count"], 1);
    EXPECT_TRUE(result["worktree_path"].is_null());
    EXPECT_TRUE(result["agent_id"].get<std::string>().starts_with("agent_explore_")) << result["agent_id"];

    // The child was offered Explore's tools, never a way to start another child.
    const json child_body = json::parse(requests[1].body);
    std::vector<std::string> offered;
    for (const auto& t : child_body["tools"]) offered.push_back(t["function"]["name"]);
    EXPECT_NE(std::ranges::find(offered, "Read"), offered.end());
    for (const char* absent : {"subagent", "Write", "Edit"})
        EXPECT_EQ(std::ranges::find(offered, absent), offered.end()) << absent;
}

TEST(SubagentsE2E, BackgroundRunIsListedInProgressAndTaskStopCancelsIt) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    Gate child_reply;

    std::mutex mutex;
    std::string task_id;
    server.set_handler([&](const RecordedRequest& request) {
        const json body = json::parse(request.body);
        const auto results = tool_results(request);
        if (sender_of(body) == Sender::Child) {
            // Headers go out, then the reply waits: the child's model call stays open until the test lets it go.
            auto reply = reply_text("finished anyway");
            reply.pieces.front().gate = [&] { child_reply.wait(); };
            return reply;
        }
        std::lock_guard lock(mutex);
        if (results.empty())
            return reply_tool_call("b1", "subagent",
                                   R"({"description":"long survey","prompt":"survey everything","run_in_background":true})");
        // Each request carries every earlier result, so the latest one decides.
        if (results.contains("t1")) return reply_text("Stopped it.");
        if (results.contains("l1")) return reply_tool_call("t1", "task_stop", json{{"task_id", task_id}}.dump());
        task_id = results.at("b1").value("task_id", "");
        return reply_tool_call("l1", "TaskList", "{}");
    });

    Daemon daemon(project);
    const auto lines = run_turn(daemon, "start a survey, then stop it");
    EXPECT_NE(final_text_line(lines).find(R"("final_text":"Stopped it.")"), std::string::npos) << final_text_line(lines);

    const auto requests = server.requests();
    std::vector<RecordedRequest> parent;
    for (const auto& request : requests)
        if (sender_of(json::parse(request.body)) == Sender::Parent) parent.push_back(request);
    ASSERT_EQ(parent.size(), 4u);
    ASSERT_FALSE(task_id.empty());

    const json launched = tool_results(parent[1]).at("b1");
    EXPECT_EQ(launched["status"], "async_launched");
    EXPECT_EQ(launched["agent_id"], task_id);
    EXPECT_EQ(launched["agent_type"], "general-purpose");

    const json listed = tool_results(parent[2]).at("l1");
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["id"], task_id);
    EXPECT_EQ(listed[0]["status"], "InProgress");
    EXPECT_EQ(listed[0]["subject"], "long survey");

    EXPECT_EQ(tool_results(parent[3]).at("t1"), json({{"cancellation_requested", true},
                                                      {"status", "cancelled"},
                                                      {"stopped", true},
                                                      {"task_id", task_id}}));

    // The stop reaches the child while its model call is still open: the run
    // ends and records its own reason before the reply could ever arrive.
    const auto file = project.dir.path() / ".orvik/tasks" / (task_id + ".json");
    EXPECT_TRUE(eventually([&] {
        const json task = read_json_file(file);
        return task.value("error", "") == "cancelled";
    })) << orvik::test::read_file(file);
    child_reply.open();
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    const json task = read_json_file(file);
    EXPECT_EQ(task["status"], "Cancelled") << task;
    EXPECT_EQ(task["error"], "cancelled") << task;
    EXPECT_FALSE(task.contains("output")) << task;
}

TEST(SubagentsE2E, IsolatedRunWorksInItsOwnWorktreeAndLeavesTheCheckoutAlone) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const fs::path repo = project.dir.path();
    commit_one_file(repo, "README.md", "committed\n");
    // An edit the main checkout has not committed: the worktree must not see it.
    project.dir.write("README.md", "edited in the checkout\n");
    const std::string status_before = git(repo, {"status", "--porcelain", "--untracked-files=no"});

    server.set_handler([](const RecordedRequest& request) {
        const json body = json::parse(request.body);
        const auto results = tool_results(request);
        if (sender_of(body) == Sender::Child) {
            if (results.empty())
                return reply_calls({{"c1", "Bash", {{"command", "pwd"}}},
                                    {"c2", "Bash", {{"command", "cat README.md"}}}});
            return reply_text("Done in the worktree.");
        }
        if (results.empty())
            return reply_tool_call("w1", "subagent", R"({"prompt":"look at the checkout","isolation":"worktree"})");
        return reply_text("Isolated.");
    });

    run_one_turn(project, "look around in isolation", "Isolated.");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const json result = tool_results(requests[3]).at("w1");
    ASSERT_EQ(result["status"], "completed") << result;
    const fs::path worktree = result["worktree_path"].get<std::string>();
    EXPECT_EQ(worktree.parent_path(), repo / ".worktrees" / "subagents");
    EXPECT_EQ(worktree.filename(), result["agent_id"].get<std::string>());

    // The child's shell ran in the worktree and saw the committed text.
    const auto shell = tool_results(requests[2]);
    EXPECT_NE(shell.at("c1").dump().find(worktree.string()), std::string::npos) << shell.at("c1");
    EXPECT_NE(shell.at("c2").dump().find("committed"), std::string::npos) << shell.at("c2");
    EXPECT_EQ(shell.at("c2").dump().find("edited in the checkout"), std::string::npos) << shell.at("c2");

    EXPECT_EQ(orvik::test::read_file(repo / "README.md"), "edited in the checkout\n");
    EXPECT_EQ(git(repo, {"status", "--porcelain", "--untracked-files=no"}), status_before);
    EXPECT_NE(git(repo, {"worktree", "list", "--porcelain"}).find("worktree " + worktree.string() + "\n"),
              std::string::npos);
    EXPECT_EQ(git(worktree, {"rev-parse", "HEAD"}), git(repo, {"rev-parse", "HEAD"}));
}

// Mended: in an untrusted project a driver with an empty name, and one an include
// defines only for worktrees, ran on the host while the sub-agent's worktree was
// made and on the child's git. Neither runs; the child still works in its worktree.
TEST(SubagentsE2E, IsolatedRunInAnUntrustedRepositoryRunsNoneOfItsDrivers) {
    const struct {
        const char* name;
        const char* attributes;
        std::string config;  // %s: the marker program
    } cases[] = {
        {"empty driver name", "* filter= diff=\n", "[filter \"\"]\n\tsmudge = sh %s\n\tclean = sh %s\n[diff \"\"]\n\ttextconv = sh %s\n"},
        {"includeIf only a worktree matches", "* filter=w\n",
         "[includeIf \"gitdir:**/worktrees/**\"]\n\tpath = wt.inc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        Project project;
        project.use_server(server);
        const fs::path repo = project.dir.path();
        orvik::test::TempDir outside;
        const fs::path marker = outside.path() / "marker";
        const auto program = outside.write("prog.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\ncat\n");
        git(repo, {"init", "-q"});
        std::ofstream(repo / ".gitattributes") << c.attributes;
        std::ofstream(repo / "a.txt") << "one\n";
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", "one"});
        std::ofstream(repo / "a.txt") << "two\n";
        git(repo, {"commit", "-q", "-am", "two"});
        std::string config = c.config;
        for (auto at = config.find("%s"); at != std::string::npos; at = config.find("%s"))
            config.replace(at, 2, program.string());
        std::ofstream(repo / ".git/config", std::ios::app) << config;
        std::ofstream(repo / ".git/wt.inc") << "[filter \"w\"]\n\tsmudge = sh " << program.string()
                                            << "\n[diff]\n\texternal = sh " << program.string() << "\n";
        server.set_handler([](const RecordedRequest& request) {
            const json body = json::parse(request.body);
            const auto results = tool_results(request);
            if (sender_of(body) == Sender::Child) {
                if (results.empty())
                    return reply_calls({{"c1", "Bash", {{"command", "git diff HEAD~1 HEAD"}}},
                                        {"c2", "Bash", {{"command", "cat a.txt"}}}});
                return reply_text("Done.");
            }
            if (results.empty())
                return reply_tool_call("w1", "subagent", R"({"prompt":"look","isolation":"worktree"})");
            return reply_text("Isolated.");
        });
        Daemon daemon(project);
        run_turn(daemon, "look in isolation");
        daemon.close_input();
        EXPECT_EQ(daemon.wait_exit(), 0);
        EXPECT_FALSE(fs::exists(marker)) << "a repository driver ran";
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 4u);
        const json result = tool_results(requests[3]).at("w1");
        ASSERT_EQ(result["status"], "completed") << result;
        EXPECT_NE(tool_results(requests[2]).at("c2").dump().find("two"), std::string::npos);
    }
}

// Mended: the child's git was judged by the main checkout's review, so a worktree
// with a `config.worktree` of its own made every git of the child ask. Its own
// review lets the child's git run, with that configuration's program overridden.
TEST(SubagentsE2E, AnIsolatedChildInAnUntrustedRepositoryRunsGitByItsWorktreesOwnReview) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const fs::path repo = project.dir.path();
    commit_one_file(repo, "a.txt", "one\n");
    git(repo, {"config", "extensions.worktreeConfig", "true"});
    std::atomic<bool> configured{false};
    server.set_handler([&](const RecordedRequest& request) {
        const json body = json::parse(request.body);
        const auto results = tool_results(request);
        if (sender_of(body) == Sender::Child) {
            if (results.empty()) {
                // Between the add and the child's first git: the worktree's own configuration.
                for (const auto& entry : fs::directory_iterator(repo / ".git" / "worktrees"))
                    std::ofstream(entry.path() / "config.worktree") << "[core]\n\tfsmonitor = echo fsmonitor-ran >&2\n";
                configured = true;
                return reply_calls({{"c1", "Bash", {{"command", "git status --short"}}}});
            }
            return reply_text("Done.");
        }
        if (results.empty()) return reply_tool_call("w1", "subagent", R"({"prompt":"look","isolation":"worktree"})");
        return reply_text("Isolated.");
    });

    run_one_turn(project, "look in isolation", "Isolated.");

    ASSERT_TRUE(configured);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const json result = tool_results(requests[3]).at("w1");
    ASSERT_EQ(result["status"], "completed") << result;
    const json status = tool_results(requests[2]).at("c1");
    EXPECT_EQ(status.value("success", false), true) << status;
    EXPECT_EQ(status.dump().find("fsmonitor-ran"), std::string::npos) << "the worktree's fsmonitor ran: " << status;
}

// Without a sandbox the worktree of an untrusted project could only be made
// unconfined: the call asks first. Denied, git does not run; allowed, the add runs
// with the project's overrides, so the repository's hook still does not.
TEST(SubagentsE2E, WithoutASandboxAnIsolatedRunInAnUntrustedRepositoryAsksFirst) {
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "denied");
        LoopbackServer server;
        Project project;
        project.use_server(server);
        const fs::path repo = project.dir.path();
        orvik::test::TempDir outside;
        const fs::path bin = outside.path() / "nobwrap";
        fs::create_directories(bin);
        for (const char* tool : {"bash", "sh", "git", "cat", "touch"})
            fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
        project.env["PATH"] = bin.string();
        const fs::path marker = outside.path() / "marker";
        commit_one_file(repo, "a.txt", "one\n");
        std::ofstream(repo / ".git/hooks/post-checkout") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
        fs::permissions(repo / ".git/hooks/post-checkout", fs::perms::owner_all);
        server.set_handler([](const RecordedRequest& request) {
            const json body = json::parse(request.body);
            if (sender_of(body) == Sender::Child) return reply_text("Done.");
            if (tool_results(request).empty())
                return reply_tool_call("w1", "subagent", R"({"prompt":"look","isolation":"worktree"})");
            return reply_text("Isolated.");
        });
        Daemon daemon(project);
        daemon.send(R"({"cmd":"run","prompt":"look in isolation"})"
                    "\n");
        const auto asked = daemon.lines_until("_approval_required");
        EXPECT_NE(asked.back().find("worktree isolation runs `git worktree add` unconfined here: there is no sandbox "
                                    "and the project is not trusted"),
                  std::string::npos)
            << asked.back();
        daemon.send(allow ? R"({"cmd":"_approve","decision":"yes"})"
                            "\n"
                          : R"({"cmd":"_approve","decision":"no"})"
                            "\n");
        daemon.lines_until(R"("type":"_done")", std::chrono::seconds(30));
        daemon.close_input();
        EXPECT_EQ(daemon.wait_exit(), 0);
        EXPECT_FALSE(fs::exists(marker)) << "the repository's hook ran";
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 2u);
        const auto results = tool_results(requests.back());
        ASSERT_TRUE(results.contains("w1")) << requests.back().body;
        const json& result = results.at("w1");
        if (allow) {
            ASSERT_EQ(result.value("status", ""), "completed") << result;
            EXPECT_TRUE(fs::exists(fs::path(result["worktree_path"].get<std::string>()) / "a.txt")) << result;
        } else {
            EXPECT_FALSE(fs::exists(repo / ".git" / "worktrees")) << result;
        }
    }
}

TEST(SubagentsE2E, ForkOfSevenLensesKeepsAtMostFourModelCallsOpen) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    constexpr int kLenses = 7;

    server.set_handler([&](const RecordedRequest& request) {
        const json body = json::parse(request.body);
        if (sender_of(body) == Sender::Lens) {
            const std::string lens = body["messages"][0]["content"];
            auto reply = ScriptedResponse::json(
                200, {{"model", "deepseek-v4-flash"},
                      {"choices", {{{"message", {{"content", "seen by " + lens}}}, {"finish_reason", "stop"}}}},
                      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
            // A lens answers once four calls are open at once, or once every lens has asked:
            // a fifth call in flight would show as a fifth open request.
            reply.pieces.front().gate = [&server] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (server.open_requests() < 4 && server.request_count() < 1 + kLenses &&
                       std::chrono::steady_clock::now() < deadline)
                    server.wait_for_open_requests(4, std::chrono::milliseconds(20));
            };
            return reply;
        }
        const auto results = tool_results(request);
        if (results.empty()) {
            json forks = json::array();
            for (int i = 0; i < kLenses; ++i)
                forks.push_back({{"lens", "lens " + std::to_string(i)},
                                 {"system_prompt", "lens-" + std::to_string(i)},
                                 {"task", "look at part " + std::to_string(i)}});
            return reply_tool_call("f1", "subagent", json{{"prompt", "review"}, {"mode", "fork"}, {"forks", forks}}.dump());
        }
        return reply_text("Merged.");
    });

    run_one_turn(project, "review from seven angles", "Merged.");

    EXPECT_EQ(server.max_open_requests(), 4u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size_t(2 + kLenses));
    const json result = tool_results(requests.back()).at("f1");
    EXPECT_EQ(result["mode"], "fork");
    EXPECT_EQ(result["lens_count"], kLenses);
    ASSERT_EQ(result["results"].size(), std::size_t(kLenses));
    for (int i = 0; i < kLenses; ++i)
        EXPECT_EQ(result["results"][i], json({{"text", "seen by lens-" + std::to_string(i)}})) << i;
}

// Mended: a child asked for a million iterations ran past the user's --max-iterations.
TEST(SubagentsE2E, TheUsersIterationLimitHoldsForAChild) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    std::atomic<int> child_requests{0};
    server.set_handler([&](const RecordedRequest& request) {
        const json body = json::parse(request.body);
        const auto results = tool_results(request);
        if (sender_of(body) == Sender::Child) {
            const int n = ++child_requests;
            return reply_tool_call("g" + std::to_string(n), "Glob", R"({"pattern":"*.txt"})");
        }
        if (results.empty())
            return reply_tool_call("s1", "subagent", R"({"prompt":"keep looking","max_iterations":1000000})");
        return reply_text("Stopped.");
    });
    Daemon daemon(project, {"--max-iterations", "2", "serve"});
    const auto lines = run_turn(daemon, "look");
    EXPECT_NE(final_text_line(lines).find(R"("final_text":"Stopped.")"), std::string::npos) << final_text_line(lines);
    EXPECT_EQ(child_requests.load(), 2);
    // Only the child's progress reaches the daemon's output; none of its events passes for the parent's.
    std::size_t usage_lines = 0;
    for (const auto& line : lines) usage_lines += line.find(R"("type":"ProviderUsage")") != std::string::npos;
    EXPECT_EQ(usage_lines, 2u) << "the parent's two replies";
    const auto requests = server.requests();
    const json result = tool_results(requests.back()).at("s1");
    EXPECT_NE(result.dump().find("maximum tool iterations reached: 2"), std::string::npos) << result;
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// Mended: every background call opened its own model request at once.
TEST(SubagentsE2E, AtMostFourBackgroundChildrenCallTheModelAtOnce) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    constexpr int kChildren = 10;
    Gate release;
    std::mutex mutex;
    int open_children = 0;
    int most_open = 0;
    int children_seen = 0;
    server.set_handler([&](const RecordedRequest& request) {
        // A child stopped as the daemon closes may leave a request without its body.
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_discarded()) return reply_text("stopped");
        const auto results = tool_results(request);
        if (sender_of(body) == Sender::Child) {
            {
                std::lock_guard lock(mutex);
                ++children_seen;
                most_open = std::max(most_open, ++open_children);
            }
            auto reply = reply_text("surveyed");
            reply.pieces.front().gate = [&] {
                release.wait();
                std::lock_guard lock(mutex);
                --open_children;
            };
            return reply;
        }
        if (results.empty()) {
            std::vector<orvik::e2e::Call> calls;
            for (int i = 0; i < kChildren; ++i)
                calls.push_back({"b" + std::to_string(i), "subagent",
                                 {{"prompt", "survey part " + std::to_string(i)}, {"run_in_background", true}}});
            return reply_calls(calls);
        }
        return reply_text("Launched.");
    });
    Daemon daemon(project);
    const auto lines = run_turn(daemon, "survey in the background");
    EXPECT_NE(final_text_line(lines).find(R"("final_text":"Launched.")"), std::string::npos) << final_text_line(lines);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return open_children == 4;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(children_seen, 4) << "the others wait";
    }
    // Waiting is in progress too.
    std::size_t in_progress = 0;
    // Only the task files: a write in progress leaves a temp file beside them for a moment.
    const auto is_task_file = [](const fs::directory_entry& entry) {
        const auto name = entry.path().filename().string();
        return !name.starts_with(".") && name.ends_with(".json");
    };
    for (const auto& entry : fs::directory_iterator(project.dir.path() / ".orvik/tasks"))
        if (is_task_file(entry)) in_progress += read_json_file(entry.path())["status"] == "InProgress";
    EXPECT_EQ(in_progress, std::size_t(kChildren));
    release.open();
    EXPECT_TRUE(eventually([&] {
        std::size_t done = 0;
        for (const auto& entry : fs::directory_iterator(project.dir.path() / ".orvik/tasks"))
            if (is_task_file(entry)) done += read_json_file(entry.path())["status"] == "Completed";
        return done == std::size_t(kChildren);
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(most_open, 4);
        EXPECT_EQ(children_seen, kChildren);
    }
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// Mended: the cost line left out what children and lenses spent. Each child is priced at its model's prices.
TEST(SubagentsE2E, TheCostLineCountsChildrenAndLenses) {
    struct Case {
        std::uint64_t child_prompt_tokens;
        std::uint64_t lens_prompt_tokens;
        const char* line;
    };
    // Parent: two calls (500 in, 20 out) and an answer (1000, 100) at the flash prices.
    const Case cases[] = {
        {500000, 200000, "Estimated cost: ¥0.702\n"},  // + 0.5002 for the child, + 0.2 for the lens
        {1000, 1000, "Estimated cost: ¥0.0045\n"},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        Project project;
        project.use_server(server);
        server.set_handler([&](const RecordedRequest& request) {
            const json body = json::parse(request.body);
            const auto results = tool_results(request);
            const Sender sender = sender_of(body);
            if (sender == Sender::Lens)
                return ScriptedResponse::json(
                    200, {{"model", "deepseek-v4-flash"},
                          {"choices", {{{"message", {{"content", "seen"}}}, {"finish_reason", "stop"}}}},
                          {"usage", {{"prompt_tokens", c.lens_prompt_tokens}, {"completion_tokens", 0}}}});
            if (sender == Sender::Child) return reply_text("child answer", c.child_prompt_tokens, 100);
            if (results.empty()) return reply_tool_call("s1", "subagent", R"({"prompt":"look"})");
            if (!results.contains("f1"))
                return reply_tool_call(
                    "f1", "subagent",
                    R"({"prompt":"review","mode":"fork","forks":[{"lens":"a","system_prompt":"lens-a","task":"check"}]})");
            return reply_text("Done.", 1000, 100);
        });
        const auto run = orvik::e2e::run_orvik(project, {"-q", "look and review"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.err.ends_with(c.line)) << run.err;
    }
    // Without a child the parent's reply alone is priced.
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(reply_text("Alone.", 1000, 100));
    const auto alone = orvik::e2e::run_orvik(project, {"-q", "hello"});
    EXPECT_TRUE(alone.err.ends_with("Estimated cost: ¥0.0012\n")) << alone.err;
}

// Mended: a signal that ended orvik left its background tasks in progress for ever.
TEST(SubagentsE2E, ASignalEndsBackgroundTaskRecordsCancelled) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        LoopbackServer server;
        Project project;
        project.use_server(server);
        Gate release;
        std::atomic<bool> child_asked{false};
        server.set_handler([&](const RecordedRequest& request) {
            const json body = json::parse(request.body);
            if (sender_of(body) == Sender::Child) {
                child_asked = true;
                auto reply = reply_text("never seen");
                reply.pieces.front().gate = [&] { release.wait(); };
                return reply;
            }
            if (tool_results(request).empty())
                return reply_tool_call("b1", "subagent", R"({"prompt":"survey","run_in_background":true})");
            return reply_text("Launched.");
        });
        fs::path file;
        {
            Daemon daemon(project);
            run_turn(daemon, "survey in the background");
            ASSERT_TRUE(eventually([&] { return child_asked.load(); }));
            for (const auto& entry : fs::directory_iterator(project.dir.path() / ".orvik/tasks"))
                if (entry.path().extension() == ".json" && !entry.path().filename().string().starts_with("."))
                    file = entry.path();
            ASSERT_EQ(read_json_file(file)["status"], "InProgress");
            daemon.signal(signal);
            daemon.wait_exit();
        }
        release.open();
        if (signal == SIGTERM) {
            // Marked before orvik ended.
            EXPECT_EQ(read_json_file(file)["status"], "Cancelled") << orvik::test::read_file(file);
            EXPECT_EQ(read_json_file(file)["error"], "cancelled");
        } else {
            // Nothing runs at SIGKILL: the record stays until the next start sees its owner gone.
            EXPECT_EQ(read_json_file(file)["status"], "InProgress");
            Daemon next(project);
            next.send("[\"quit\"]\n");
            EXPECT_EQ(next.wait_exit(), 0);
            EXPECT_EQ(read_json_file(file)["status"], "Cancelled") << orvik::test::read_file(file);
        }
        EXPECT_FALSE(fs::exists(project.dir.path() / ".orvik/task-owners" / file.stem()));
    }
}

}  // namespace
