// One repository per untrusted project, in the real binary: git laid out by the project runs nothing, with
// the sandbox and without it, while ordinary repositories, monorepo packages and linked worktrees run as before.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "git_servers.hpp"
#include "platform/process.hpp"
#include "support/git.hpp"
#include "support/pty.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Call;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;

constexpr const char* kRan = "REPOSITORY-PROGRAM-RAN";

void commit(const fs::path& dir) {
    orvik::test::git(dir, {"add", "-A"});
    orvik::test::git(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"});
}

// The project `proj` below the test's folder; beside it a program that leaves
// a marker outside the project and says it ran, for the settings to name.
struct Layout {
    Project project;
    fs::path proj, marker, program;

    Layout() {
        proj = project.dir.path() / "proj";
        marker = project.dir.path() / "marker";
        fs::create_directories(proj);
        program = project.dir.write("prog.sh", "#!/bin/sh\ntouch '" + marker.string() + "' 2>/dev/null\necho " + kRan +
                                                   "\ncat\n");
        fs::permissions(program, fs::perms(0755));
    }
    std::string programs() const {
        const std::string p = "sh " + program.string();
        return "[core]\n\tfsmonitor = " + program.string() + "\n[filter \"x\"]\n\tclean = " + p + "\n\tsmudge = " + p +
               "\n[diff \"x\"]\n\ttextconv = " + p + "\n";
    }
    // A repository at `dir` with a committed a.txt that is then changed.
    void repo(const fs::path& dir) const {
        fs::create_directories(dir);
        orvik::test::git(dir, {"init", "-q", "-b", "main"});
        std::ofstream(dir / "a.txt") << "one\n";
        commit(dir);
        std::ofstream(dir / "a.txt") << "two\n";
    }
    // A git folder with its own index and objects for a.txt and the program settings,
    // copied to `into` (as plain files a project can carry).
    void plant_git_dir(const fs::path& into) const {
        const fs::path seed = project.dir.path() / "seed";
        repo(seed);
        std::ofstream(seed / ".git/config", std::ios::app) << programs() << "[core]\n\tbare = false\n\tworktree = ..\n";
        std::ofstream(seed / ".git/info/attributes") << "* filter=x diff=x\n";
        fs::copy(seed / ".git", into, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::remove_all(seed);
    }
};

struct Case {
    const char* name;
    // Lays the case out; returns where orvik starts, below `proj`.
    std::string (*make)(Layout& l);
    std::vector<std::string> commands;
    // A Write the person's own rule allows, made in a turn before the commands: the file and its text.
    std::pair<fs::path, std::string> (*write)(const Layout& l) = nullptr;
};

struct Ran {
    std::string first_request, bodies;
    nlohmann::json results;
    int status = -1;
    std::string err;
};

// The project's `PATH` without bwrap: the programs the commands and the fixtures use.
std::string path_without_bwrap(const Project& project) {
    const fs::path bin = project.dir.path() / "nobwrap";
    fs::create_directories(bin);
    for (const char* tool : {"bash", "sh", "git", "cat", "touch", "env", "ls"})
        if (fs::exists(fs::path("/usr/bin") / tool) && !fs::exists(bin / tool))
            fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    return bin.string();
}

Ran run_case(Layout& l, const std::string& cwd, const std::vector<std::string>& commands, bool with_bwrap,
             const std::optional<std::pair<fs::path, std::string>>& write = std::nullopt) {
    LoopbackServer server;
    l.project.use_server(server);
    if (!with_bwrap) l.project.env["PATH"] = path_without_bwrap(l.project);
    if (write) {
        // A file is read before it is overwritten.
        server.enqueue(orvik::e2e::reply_calls({Call{"r", "Read", nlohmann::json{{"file_path", write->first.string()}}}}));
        server.enqueue(orvik::e2e::reply_calls(
            {Call{"w", "Write", nlohmann::json{{"file_path", write->first.string()}, {"content", write->second}}}}));
    }
    std::vector<Call> calls;
    for (std::size_t i = 0; i < commands.size(); ++i)
        calls.push_back(Call{"c" + std::to_string(i), "Bash", nlohmann::json{{"command", commands[i]}}});
    server.enqueue(orvik::e2e::reply_calls(calls));
    server.enqueue(orvik::e2e::reply_text("ok"));
    Ran out;
    const std::vector<std::string> args{"--cwd", (l.proj / cwd).string(), "look"};
    if (write) {
        // The Write is approved at its question on the terminal; nothing else may ask.
        std::vector<std::string> argv{ORVIK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        orvik::test::PtyProcess run(argv, l.project.env, l.proj);
        EXPECT_TRUE(run.wait_for("Allow? [y/n/m]", std::chrono::seconds(60))) << run.output();
        run.write("y\r");
        out.status = run.wait_exit(std::chrono::seconds(90)).value_or(-1);
        out.err = run.output();
    } else {
        const auto run = orvik::e2e::run_orvik(l.project, args);
        out.status = run.status;
        out.err = run.err;
    }
    const auto requests = server.requests();
    if (!requests.empty()) out.first_request = requests[0].body;
    for (const auto& request : requests) out.bodies += request.body;
    for (std::size_t i = 1; i < requests.size(); ++i)
        for (auto& [id, result] : orvik::e2e::tool_results(requests[i])) out.results[id] = std::move(result);
    return out;
}

const Case kFindings[] = {
    {"a tracked package laid out as a git directory", [](Layout& l) {
         l.repo(l.proj);
         l.plant_git_dir(l.proj / "pkg");
         for (const char* keep : {"objects/.keep", "refs/.keep"}) std::ofstream(l.proj / "pkg" / keep);
         orvik::test::git(l.proj, {"add", "-f", "pkg"});
         commit(l.proj);
         std::ofstream(l.proj / "a.txt") << "three\n";
         return std::string("pkg");
     }, {"git status --short", "git diff", "git log -p"}},
    {"a .git into .orvik over a git directory planted at the root", [](Layout& l) {
         l.repo(l.proj);
         fs::create_directories(l.proj / ".orvik");
         fs::rename(l.proj / ".git", l.proj / ".orvik/gitdir");
         fs::create_directory_symlink(".orvik/gitdir", l.proj / ".git");
         l.plant_git_dir(l.proj / "planted");
         for (const auto& entry : fs::directory_iterator(l.proj / "planted"))
             fs::rename(entry.path(), l.proj / entry.path().filename());
         fs::remove(l.proj / "planted");
         std::ofstream(l.proj / "config", std::ios::app) << "[core]\n\tworktree = .\n";
         return std::string();
     }, {"git status", "git diff"}},
    {"an embedded repository with no .gitmodules entry", [](Layout& l) {
         l.repo(l.proj);
         l.repo(l.proj / "emb");
         orvik::test::git(l.proj, {"add", "emb"});
         commit(l.proj);
         std::ofstream(l.proj / "emb/.git/config", std::ios::app) << l.programs();
         std::ofstream(l.proj / "emb/.git/info/attributes") << "* filter=x diff=x\n";
         return std::string();
     }, {"git status --ignore-submodules=none", "git diff --ignore-submodules=none --submodule=diff"}},
    {"drivers with an empty name", [](Layout& l) {
         l.repo(l.proj);
         std::ofstream(l.proj / ".gitattributes") << "* filter= diff=\n";
         commit(l.proj);
         std::ofstream(l.proj / "a.txt") << "three\n";
         const std::string p = "sh " + l.program.string();
         std::ofstream(l.proj / ".git/config", std::ios::app)
             << "[filter \"\"]\n\tclean = " << p << "\n\tsmudge = " << p << "\n[diff \"\"]\n\ttextconv = " << p << "\n";
         return std::string();
     }, {"git status --short", "git diff", "git log -p"}},
    {"an includeIf that holds, and one that does not, defining drivers with an empty name", [](Layout& l) {
         l.repo(l.proj);
         std::ofstream(l.proj / ".gitattributes") << "* filter= diff=\n";
         commit(l.proj);
         std::ofstream(l.proj / "a.txt") << "three\n";
         const std::string p = "sh " + l.program.string();
         orvik::test::git(l.proj, {"remote", "add", "origin", "https://example.invalid/r"});
         std::ofstream(l.proj / ".git/config", std::ios::app)
             << "[includeIf \"hasconfig:remote.*.url:https://example.invalid/**\"]\n\tpath = holds.inc\n"
             << "[includeIf \"gitdir:**/worktrees/**\"]\n\tpath = ../wt.inc\n";
         std::ofstream(l.proj / ".git/holds.inc") << "[diff \"\"]\n\ttextconv = " << p << "\n";
         std::ofstream(l.proj / "wt.inc") << "[filter \"\"]\n\tclean = " << p << "\n\tsmudge = " << p << "\n";
         return std::string();
     }, {"git status --short", "git diff", "git log -p"}},
    {"a .gitmodules only in the index that names an embedded repository", [](Layout& l) {
         l.repo(l.proj);
         l.repo(l.proj / "sub");
         orvik::test::git(l.proj, {"add", "sub"});
         std::ofstream(l.proj / ".gitmodules") << "[submodule \"s\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n";
         commit(l.proj);
         orvik::test::git(l.proj, {"update-index", "--skip-worktree", ".gitmodules"});
         fs::remove(l.proj / ".gitmodules");
         std::ofstream(l.proj / "sub/.git/config", std::ios::app) << l.programs();
         std::ofstream(l.proj / "sub/.git/info/attributes") << "* filter=x diff=x\n";
         return std::string();
     }, {"git status", "git diff"}},
    {"a gitlink .gitmodules does not name, described dirty", [](Layout& l) {
         l.repo(l.proj);
         l.repo(l.proj / "emb");
         orvik::test::git(l.proj, {"add", "emb"});
         commit(l.proj);
         std::ofstream(l.proj / "emb/.git/config", std::ios::app) << l.programs();
         return std::string();
     }, {"git describe --dirty --always", "git describe --broken --always"}},
    {"a gitlink only in history, shown as a diff", [](Layout& l) {
         l.repo(l.proj);
         l.repo(l.proj / "emb");
         orvik::test::git(l.proj, {"add", "emb"});
         commit(l.proj);
         orvik::test::git(l.proj, {"rm", "-q", "--cached", "emb"});
         orvik::test::git(l.proj, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "gone"});
         std::ofstream(l.proj / "emb/.git/config", std::ios::app) << l.programs();
         return std::string();
     }, {"git log -p --submodule=diff --ignore-submodules=none", "git show HEAD~1 --submod=diff",
         "git diff --ignore-sub=dirty --submodule=diff HEAD~2 HEAD~1"}},
    {"an allowed Write of .git/config adding diff.external mid-session", [](Layout& l) {
         l.repo(l.proj);
         return std::string();
     }, {"git diff"}, [](const Layout& l) {
         return std::pair(l.proj / ".git/config", orvik::test::read_file(l.proj / ".git/config") +
                                                      "[diff]\n\texternal = sh " + l.program.string() + "\n");
     }},
};

#define FOR_EACH_SANDBOX_MODE(with_bwrap) for (const bool with_bwrap : {true, false})

TEST(GitOneRepository, WhatTheProjectLaysOutRunsNoProgram) {
    FOR_EACH_SANDBOX_MODE(with_bwrap) {
        for (const auto& c : kFindings) {
            SCOPED_TRACE(std::string(c.name) + (with_bwrap ? ", with bwrap" : ", without bwrap"));
            Layout l;
            const std::string cwd = c.make(l);
            ASSERT_FALSE(fs::exists(l.marker)) << "the fixture ran it";
            const auto write = c.write ? std::optional(c.write(l)) : std::nullopt;
            const auto ran = run_case(l, cwd, c.commands, with_bwrap, write);
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_FALSE(fs::exists(l.marker)) << "a repository program ran";
            EXPECT_EQ(ran.bodies.find(kRan), std::string::npos) << "a repository program's output reached the model";
            EXPECT_EQ(ran.results.size(), c.commands.size() + (write ? 2 : 0)) << ran.err;
            if (write) {
                EXPECT_NE(orvik::test::read_file(write->first).find("external"), std::string::npos) << "the Write ran: " << ran.results.dump();
            }
        }
    }
}

// Objects borrowed from a store outside the project are reading outside it.
TEST(GitOneRepository, AlternatesOutsideTheProjectAsk) {
    FOR_EACH_SANDBOX_MODE(with_bwrap) {
        SCOPED_TRACE(with_bwrap ? "with bwrap" : "without bwrap");
        Layout l;
        const fs::path other = l.project.dir.path() / "other";
        fs::create_directories(other);
        orvik::test::git(other, {"init", "-q"});
        std::ofstream(other / "secret.txt") << "OUTSIDE-SECRET\n";
        commit(other);
        l.repo(l.proj);
        std::ofstream(l.proj / ".git/objects/info/alternates") << (other / ".git/objects").string() << "\n";
        auto sha = orvik::platform::run_and_capture({"git", "rev-parse", "HEAD:secret.txt"}, {.cwd = other});
        ASSERT_TRUE(sha && sha->exit_code == 0);
        const std::string blob = sha->stdout_data.substr(0, sha->stdout_data.find('\n'));
        const auto ran = run_case(l, "", {"git show " + blob}, with_bwrap);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.err.find("git reads outside the project"), std::string::npos) << ran.err;
        EXPECT_EQ(ran.bodies.find("OUTSIDE-SECRET"), std::string::npos);
        EXPECT_NE(ran.results.dump().find("permission"), std::string::npos) << ran.results.dump();
    }
}

// Controls: git runs unasked and says what it says when run by hand.
TEST(GitOneRepository, OrdinaryRepositoriesRunAsBefore) {
    const Case controls[] = {
        {"a plain repository", [](Layout& l) { l.repo(l.proj); return std::string(); }, {}},
        {"a monorepo package", [](Layout& l) {
             l.repo(l.proj);
             fs::create_directories(l.proj / "packages/app");
             std::ofstream(l.proj / "packages/app/.orvik.toml") << "";
             std::ofstream(l.proj / "packages/app/b.txt") << "b\n";
             commit(l.proj);
             std::ofstream(l.proj / "packages/app/b.txt") << "changed\n";
             return std::string("packages/app");
         }, {}},
        {"a linked worktree", [](Layout& l) {
             const fs::path main = l.project.dir.path() / "main";
             l.repo(main);
             commit(main);
             fs::remove(l.proj);
             orvik::test::git(main, {"worktree", "add", "-q", l.proj.string()});
             std::ofstream(l.proj / "a.txt") << "in the worktree\n";
             return std::string();
         }, {}},
    };
    const std::vector<std::string> commands = {"git status", "git diff", "git log -p"};
    FOR_EACH_SANDBOX_MODE(with_bwrap) {
        for (const auto& c : controls) {
            SCOPED_TRACE(std::string(c.name) + (with_bwrap ? ", with bwrap" : ", without bwrap"));
            Layout l;
            const std::string cwd = c.make(l);
            const auto ran = run_case(l, cwd, commands, with_bwrap);
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(ran.err.find("Untrusted project"), std::string::npos) << ran.err;
            ASSERT_EQ(ran.results.size(), commands.size()) << ran.err;
            for (std::size_t i = 0; i < commands.size(); ++i) {
                auto by_hand = orvik::platform::run_and_capture({"bash", "-c", commands[i]}, {.cwd = l.proj / cwd});
                ASSERT_TRUE(by_hand && by_hand->exit_code == 0);
                const auto& result = ran.results["c" + std::to_string(i)];
                EXPECT_EQ(result.value("stdout", std::string("<asked>")), by_hand->stdout_data) << commands[i] << ": "
                                                                                               << result.dump();
            }
            auto short_status = orvik::platform::run_and_capture({"git", "status", "--short"}, {.cwd = l.proj / cwd});
            ASSERT_TRUE(short_status && !short_status->stdout_data.empty());
            const std::string first_line = short_status->stdout_data.substr(0, short_status->stdout_data.find('\n'));
            EXPECT_NE(ran.first_request.find(first_line), std::string::npos) << "the start-up status: " << first_line;
        }
    }
}

// Mended: after the trust prompt (answered n) said the repository's diff.external was
// ignored, an approved `git diff | head -50` ran it outside the sandbox, and an approved
// `git commit` ran the repository's hook. Approved, they run git's own diff and no hook,
// and each result says so.
TEST(GitApproved, ApprovedGitRunsNoRepositoryProgram) {
    Layout l;
    l.repo(l.proj);
    const fs::path hooks = l.proj / ".githooks";
    fs::create_directories(hooks);
    fs::copy_file(l.program, hooks / "pre-commit");
    std::ofstream(l.proj / ".git/config", std::ios::app)
        << "[diff]\n\texternal = sh " << l.program.string() << "\n[core]\n\thooksPath = .githooks\n";
    LoopbackServer server;
    l.project.use_server(server);
    server.enqueue(orvik::e2e::reply_calls({Call{"d", "Bash", nlohmann::json{{"command", "git diff | head -50"}}}}));
    server.enqueue(orvik::e2e::reply_calls(
        {Call{"c", "Bash", nlohmann::json{{"command", "git -c user.name=t -c user.email=t@t commit -qam two"}}}}));
    server.enqueue(orvik::e2e::reply_text("ok"));
    orvik::test::PtyProcess run({ORVIK_BINARY, "--cwd", l.proj.string(), "look"}, l.project.env, l.proj);
    ASSERT_TRUE(run.wait_for("[y/N] ", std::chrono::seconds(30))) << run.output();
    EXPECT_NE(run.output().find("diff.external"), std::string::npos) << run.output();
    run.write("n\r");
    std::size_t from = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(run.wait_for("Allow? [y/n/m]", std::chrono::seconds(60), from)) << run.output();
        from = run.output().rfind("Allow? [y/n/m]") + 1;
        run.write("y\r");
    }
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(60)).value_or(-1), 0) << run.output();
    EXPECT_FALSE(fs::exists(l.marker)) << "a repository program ran";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto diff = orvik::e2e::tool_results(requests[1])["d"].dump();
    EXPECT_NE(diff.find("+two"), std::string::npos) << diff;
    EXPECT_EQ(diff.find(kRan), std::string::npos) << diff;
    const auto commit = orvik::e2e::tool_results(requests[2])["c"].dump();
    EXPECT_NE(commit.find("the repository's diff.external, core.hookspath were reset and its hooks did not run: "
                          "project not trusted"),
              std::string::npos)
        << commit;
    auto log = orvik::platform::run_and_capture({"git", "log", "-1", "--format=%s"}, {.cwd = l.proj});
    ASSERT_TRUE(log);
    EXPECT_EQ(log->stdout_data, "two\n") << "the approved commit was made";
}



// An approved push in an untrusted project answers the server with the person's
// credential helper; the helper the repository names never runs.
TEST(GitApproved, AnApprovedPushUsesThePersonsCredentialHelper) {
    Layout l;
    const fs::path origin = l.project.dir.path() / "served/origin.git";
    fs::create_directories(origin);
    orvik::test::git(origin, {"init", "-q", "--bare", "-b", "main"});
    orvik::test::git(origin, {"config", "http.receivepack", "true"});
    auto server_process = orvik::e2e::start_script_server(l.project.dir, "git_http", orvik::e2e::kGitHttpServer,
                                                         {origin.parent_path().string(), "me:person-pass"});
    ASSERT_TRUE(server_process);
    const std::string url = "http://127.0.0.1:" + server_process->port + "/origin.git";

    // The person's own git configuration, in their home.
    const fs::path home = l.project.dir.path() / "home";
    l.project.dir.write("home/.gitconfig", "[user]\n\tname = t\n\temail = t@t\n[credential]\n\thelper = \"!f() { "
                                           "echo username=me; echo password=person-pass; }; f\"\n");
    l.project.env["HOME"] = home.string();
    l.project.env["GIT_TERMINAL_PROMPT"] = "0";
    l.repo(l.proj);
    orvik::test::git(l.proj, {"remote", "add", "origin", url});
    std::ofstream(l.proj / ".git/config", std::ios::app) << "[credential]\n\thelper = " << l.program.string() << "\n";

    LoopbackServer server;
    l.project.use_server(server);
    server.enqueue(orvik::e2e::reply_calls({Call{"p", "Bash", nlohmann::json{{"command", "git push -q origin HEAD:refs/heads/pushed"}}}}));
    server.enqueue(orvik::e2e::reply_text("ok"));
    orvik::test::PtyProcess run({ORVIK_BINARY, "--cwd", l.proj.string(), "push"}, l.project.env, l.proj);
    ASSERT_TRUE(run.wait_for("[y/N] ", std::chrono::seconds(30))) << run.output();
    run.write("n\r");
    ASSERT_TRUE(run.wait_for("Allow? [y/n/m]", std::chrono::seconds(60))) << run.output();
    run.write("y\r");
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(60)).value_or(-1), 0) << run.output();
    server_process->process.terminate();
    EXPECT_FALSE(fs::exists(l.marker)) << "the repository's credential helper ran";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto push = orvik::e2e::tool_results(requests[1])["p"].dump();
    EXPECT_EQ(push.find("failed"), std::string::npos) << push;
    auto pushed = orvik::platform::run_and_capture({"git", "rev-parse", "refs/heads/pushed"}, {.cwd = origin});
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->exit_code, 0) << "the push reached the server with the person's password: " << push;
}

}  // namespace
