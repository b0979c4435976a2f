// What orvik starts on its own never comes from the repository around the project: a subfolder made
// the root by `.orvik.toml`, a submodule, a sub-agent's worktree, an activated `.venv/bin`.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "support/git.hpp"
#include "support/prerequisites.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"

namespace repository_folders_e2e {
namespace {

namespace fs = std::filesystem;
using orvik::e2e::Call;
using orvik::e2e::Project;
using orvik::e2e::reply_calls;
using orvik::e2e::reply_text;
using orvik::test::LoopbackServer;
using orvik::test::RecordedRequest;

// Puts look-alike programs where a repository could carry them, puts their folder first on PATH,
// runs orvik and looks for the traces they leave. A planted program shows itself by a marker file
// or by a fixed word in its output, and a logging git in an accepted folder serves as the control
// that a git was started at all. The first test expects the repository's programs to be passed
// over, the second expects a home's own to be used, and the third checks when an approved command
// may run the project's program. Each test is a table whose rows build a fresh project, so no
// state passes from one row to the next. This helper supplies the identity a commit needs, so the
// tests don't depend on the machine's git settings.
void run_git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "user.name=t", "-c", "user.email=t@example.com"});
    orvik::test::git(dir, std::move(args));
}

// The stream is a temporary, so the file is written and closed by the end of that statement.
// Starting a script that is still open for writing can fail with "text file busy".
void plant(const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << body;
    fs::permissions(file, fs::perms::owner_all);
}

// What a repository's own folder holds: every program orvik might start, each leaving `marker`.
void plant_programs(const fs::path& bin, const fs::path& marker) {
    // Two traces, because either can be lost: the marker stays when the output is thrown away, and
    // the echoed word shows up in a request when the output reaches the model. The marker's path
    // is quoted and does not depend on the folder the program runs in.
    for (const char* name : {"bash", "sh", "git", "bwrap", "chromium", "chromium-browser", "google-chrome", "wslpath"})
        plant(bin / name, "#!/bin/sh\ntouch '" + marker.string() + "'\necho PROJECT-RAN\n");
}

// A git outside every repository that says it ran, then runs the real one.
void plant_logging_git(const fs::path& bin, const fs::path& log) {
    // Resolved to a full path here, because a bare `git` in the script could find the script
    // itself again through PATH.
    const auto git = orvik::platform::find_program("git", orvik::platform::own_search_path());
    ASSERT_TRUE(git);
    plant(bin / "git", "#!/bin/sh\ntouch '" + log.string() + "'\nexec '" + git->string() + "' \"$@\"\n");
}

// Tells a sub-agent's request from the parent's by a heading in its system prompt. The role is
// checked first, so the content is read as a string just for a system message.
bool from_child(const RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    const auto& system = body["messages"][0];
    return system["role"] == "system" &&
           system["content"].get<std::string>().find("# Subagent Output Contract") != std::string::npos;
}

// How the working folder relates to the repository that holds the planted programs. In the first
// three the project is `repo/app`; in the last it is the repository itself and the command runs in
// a sub-agent's worktree.
enum class Layout { MarkedSubfolder, Submodule, ActivatedVenv, SubagentWorktree };

TEST(RepositoryFolders, NoProgramOfTheRepositoryAroundTheProjectRuns) {
    ORVIK_REQUIRE_BWRAP();
    // The rows without a tool call cover what orvik starts by itself; the others add what it
    // starts to carry out a model's command.
    const struct {
        const char* name;
        Layout layout;
        bool tool_call;
    } rows[] = {
        {"app/.orvik.toml, no tool call", Layout::MarkedSubfolder, false},
        {"app/.orvik.toml, a command and the browser", Layout::MarkedSubfolder, true},
        {"submodule, no tool call", Layout::Submodule, false},
        {"submodule, a command", Layout::Submodule, true},
        {"activated .venv/bin, no tool call", Layout::ActivatedVenv, false},
        {"activated .venv/bin, a command", Layout::ActivatedVenv, true},
        {"sub-agent worktree, its command", Layout::SubagentWorktree, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Project project;
        const fs::path repo = project.dir.path() / "repo";
        const fs::path marker = project.dir.path() / "marker";
        const fs::path outside_ran = project.dir.path() / "outside-ran";
        const fs::path bin = repo / (row.layout == Layout::ActivatedVenv ? ".venv/bin" : "bin");
        project.dir.write("repo/README", "read me\n");
        project.dir.write("repo/app/README", "read me\n");
        run_git(repo, {"init", "-q", "-b", "main"});
        // `--separate-git-dir` leaves `app/.git` as a file that points into `.git/modules/app`,
        // the layout of a real submodule, without a second repository to clone from.
        if (row.layout == Layout::Submodule) {
            fs::create_directories(repo / ".git/modules");
            run_git(repo, {"init", "-q", "--separate-git-dir", (repo / ".git/modules/app").string(), "app"});
        } else if (row.layout != Layout::SubagentWorktree)
            project.dir.write("repo/app/.orvik.toml", "# the app's own settings\n");
        // A worktree is checked out from a commit, so one must exist, and README must be in it for
        // the child's `cat` to find.
        if (row.layout == Layout::SubagentWorktree) {
            run_git(repo, {"add", "README"});
            run_git(repo, {"commit", "-q", "-m", "one"});
        }
        plant_programs(bin, marker);
        // The control: a folder outside the repository still gives orvik its programs.
        plant_logging_git(project.dir.path() / "tools", outside_ran);
        // The repository's folder comes first, so a plain PATH lookup of `git` would run the
        // planted one. With that folder passed over, the next match is the logging git in `tools`.
        project.env["PATH"] = bin.string() + ":" + (project.dir.path() / "tools").string() + ":" + project.env["PATH"];
        project.cwd = row.layout == Layout::SubagentWorktree ? repo : repo / "app";

        LoopbackServer server;
        project.use_server(server);
        const nlohmann::json read_it{{"command", "cat README"}};
        if (row.layout == Layout::SubagentWorktree) {
            // Parent and child share this server, so each reply is chosen from the request instead
            // of a queue. The parent's first request gets `w1`, the child's first gets `c0`, the
            // child's second gets "Read." and the parent's second gets "Done."; a request counts
            // as answered once it carries a tool result.
            server.set_handler([&](const RecordedRequest& request) {
                const bool answered = !orvik::e2e::tool_results(request).empty();
                if (from_child(request))
                    return answered ? reply_text("Read.") : reply_calls({Call{"c0", "Bash", read_it}});
                return answered
                           ? reply_text("Done.")
                           : reply_calls({Call{"w1", "subagent", {{"prompt", "read it"}, {"isolation", "worktree"}}}});
            });
        } else if (row.tool_call) {
            std::vector<Call> calls{Call{"c0", "Bash", read_it}};
            // BrowserStart is there to tempt orvik into a planted chromium or google-chrome. Its
            // result is not checked, just that the marker stays absent.
            if (row.layout == Layout::MarkedSubfolder)
                calls.push_back(Call{"c1", "BrowserStart", nlohmann::json::object()});
            server.enqueue(reply_calls(calls));
            server.enqueue(reply_text("Read."));
        } else {
            server.enqueue(reply_text("Nothing to do."));
        }
        const auto run = orvik::e2e::run_orvik(project, {"read", "it"});
        EXPECT_EQ(run.status, 0) << run.err;
        const auto requests = server.requests();
        if (row.tool_call) {
            // The request that carries the command's result: the child's own in the sub-agent row.
            const auto answered = std::find_if(requests.begin(), requests.end(), [](const RecordedRequest& request) {
                return orvik::e2e::tool_results(request).contains("c0");
            });
            ASSERT_NE(answered, requests.end()) << run.err;
            const auto result = orvik::e2e::tool_results(*answered).at("c0");
            // The exact text matters: a planted `sh`, `bash` or `bwrap` would print its own word
            // instead of the file.
            EXPECT_EQ(result.value("stdout", ""), "read me\n") << result.dump();
        }
        for (const auto& request : requests) EXPECT_EQ(request.body.find("PROJECT-RAN"), std::string::npos);
        EXPECT_FALSE(fs::exists(marker)) << "a program of the repository ran\n" << run.err;
        // Without this control a missing marker could also mean that orvik started no git at all.
        EXPECT_TRUE(fs::exists(outside_ran)) << "the git outside the repository did not run\n" << run.err;
    }
}

// A home's own programs stay usable: the project is the home, or lies in a home whose dotfiles
// repository (`~/.git`) would otherwise count as the work tree around it.
TEST(RepositoryFolders, AHomesOwnProgramsStayUsable) {
    const struct {
        const char* name;
        bool dotfiles;
    } rows[] = {{"the project is the home", false}, {"~/.git around a marked project", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Project project;
        const fs::path home = project.dir.path() / "home";
        const fs::path ran = project.dir.path() / "home-git-ran";
        // Both rows have `~/.git`. In the first the home is the project; in the second the project
        // is `notes`, marked by its settings file, and the home is the repository around it.
        run_git(project.dir.path(), {"init", "-q", home.string()});
        project.dir.write("home/notes/README", "read me\n");
        if (row.dotfiles) project.dir.write("home/notes/.orvik.toml", "# notes\n");
        plant_logging_git(home / ".local/bin", ran);
        project.env["HOME"] = home.string();
        // First on PATH, so the log file appears if orvik accepts the home's git and stays absent
        // if it moves on to the system's.
        project.env["PATH"] = (home / ".local/bin").string() + ":" + project.env["PATH"];
        project.cwd = row.dotfiles ? home / "notes" : home;
        LoopbackServer server;
        project.use_server(server);
        server.enqueue(reply_text("Nothing to do."));
        const auto run = orvik::e2e::run_orvik(project, {"look"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::exists(ran)) << "~/.local/bin/git was passed over\n" << run.err;
    }
}

// An approved command whose program its PATH finds in the project: the question names the file, and
// a policy that allows the command stands only for what the person installed, not what the repository ships.
TEST(RepositoryFolders, AnApprovedCommandNamesTheProjectsProgram) {
    // The last two rows differ in who put the program there. The untracked pytest counts as
    // installed by the person, so the allowing policy lets it run; the tracked git came with the
    // repository, so the same policy still leads to a question.
    const struct {
        const char* name;
        const char* command;
        const char* bin;      // the project's PATH folder first on PATH; "" for none
        const char* program;  // planted there
        bool tracked;         // git tracks the planted program
        bool allow_policy;    // [approval] policies.Bash = "allow"
        bool asks;            // else it runs unasked
    } rows[] = {
        {"approved git commit, node_modules/.bin/git", "git -c user.name=x commit -m m", "node_modules/.bin", "git",
         false, false, true},
        {"the same with the system git", "git -c user.name=x commit -m m", "", "", false, false, true},
        {"a pipeline", "git status | cat", "bin", "git", false, false, true},
        {"an allowing policy, .venv/bin/pytest", "pytest -q", ".venv/bin", "pytest", false, true, false},
        {"an allowing policy, a committed node_modules/.bin/git", "git status", "node_modules/.bin", "git", true, true,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Project project;
        const fs::path root = project.dir.path();
        run_git(root, {"init", "-q", "-b", "main"});
        // In the system-git row both parts are empty and this path names no program. Planting, the
        // PATH change and the check for the name are all guarded by `*row.bin`.
        const fs::path program = root / row.bin / row.program;
        if (*row.bin) {
            plant(program, "#!/bin/sh\necho PROJECT-PROGRAM-RAN\n");
            // Being in the index is enough for git to track a file, so no commit is needed.
            if (row.tracked) run_git(root, {"add", program.string()});
            project.env["PATH"] = (root / row.bin).string() + ":" + project.env["PATH"];
        }
        // The policy goes into a per-user config folder outside the project, so it is the person's
        // choice and not something the repository brought along.
        orvik::test::TempDir config_home;
        project.env["XDG_CONFIG_HOME"] = config_home.path().string();
        if (row.allow_policy) config_home.write("orvik/config.toml", "[approval.policies]\nBash = \"allow\"\n");
        LoopbackServer server;
        project.use_server(server);
        server.enqueue(reply_calls({Call{"c0", "Bash", {{"command", row.command}}}}));
        server.enqueue(reply_text("Done."));
        // The question is asked on a terminal, so orvik gets a pseudo-terminal here instead of the
        // plain run the other tests use.
        orvik::test::PtyProcess run({ORVIK_BINARY, "do", "it"}, project.env, root);
        const std::string named =
            "`" + std::string(row.program) + "` here is " + program.string() + ", a program of the project";
        if (row.asks) {
            ASSERT_TRUE(run.wait_for("Allow? [y/n/m]", std::chrono::seconds(60))) << run.output();
            // Starts at the last `Reason: ` on the screen, so earlier output can't satisfy the
            // checks. The prompt has been seen by now, and its reason is expected to stand before
            // it; `substr` throws if there is none.
            const auto reason = run.output().substr(run.output().rfind("Reason: "));
            if (*row.bin) {
                EXPECT_NE(reason.find(named), std::string::npos) << reason;
            } else {
                EXPECT_EQ(reason.find("a program of the project"), std::string::npos) << reason;
            }
            // Enter reaches a terminal program as a carriage return, hence `\r`. Refusing the
            // command does not end the run: the refusal goes back to the model, which still makes
            // its second request.
            run.write("n\r");
        }
        // A run that is still going after 90 seconds gives no exit code, and -1 turns that into a
        // failure.
        EXPECT_EQ(run.wait_exit(std::chrono::seconds(90)).value_or(-1), 0) << run.output();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << run.output();
        const auto result = orvik::e2e::tool_results(requests[1]).at("c0").dump();
        // Checks both directions at once: a row that asks was refused, so the program's word must
        // be missing, and the row that runs unasked must show it.
        EXPECT_EQ(result.find("PROJECT-PROGRAM-RAN") != std::string::npos, !row.asks) << result;
        // Even with no question asked, the model's result says which file of the project was run.
        if (!row.asks) {
            EXPECT_NE(result.find(named), std::string::npos) << result;
        }
    }
}

}  // namespace
}  // namespace repository_folders_e2e
