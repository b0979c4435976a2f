#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/env.hpp"
#include "schema/validator.hpp"
#include "shell_tools/bash_tool.hpp"
#include "shell_tools/powershell_tool.hpp"
#include "shell_tools/shell_run.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"
#include "trust/git_review.hpp"

namespace orvik::shell_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tool::PermissionDecision;

std::string error_text(const Result<json>& result) { return result ? "ok" : result.error().display(); }

struct Progress {
    std::mutex mutex;
    std::vector<tool::ToolProgressUpdate> updates;
    tool::ProgressSender sender() {
        return tool::ProgressSender([this](tool::ToolProgressUpdate u) {
            std::lock_guard lock(mutex);
            updates.push_back(std::move(u));
        });
    }
};

struct Fixture {
    orvik::test::TempDir dir{"orvik-shell"};
    Progress progress;
    tool::ToolContext context;
    Fixture() {
        context.cwd = std::filesystem::canonical(dir.path());
        context.env = platform::inherited_session_env();
        context.tool_call_id = "call_7";
        context.progress = progress.sender();
    }
};

std::string ask_reason(const Result<PermissionDecision>& decision) {
    if (!decision) return "error: " + decision.error().display();
    if (auto* ask = std::get_if<PermissionDecision::Ask>(&decision->kind)) return ask->reason;
    return decision->is<PermissionDecision::Allow>() ? "allow" : "deny";
}

TEST(BashTool, PermissionFromTheAnalysis) {
    Fixture f;
    BashTool bash;
    EXPECT_EQ(ask_reason(bash.check_permission({{"command", "ls -la"}}, f.context)), "allow");
    EXPECT_EQ(ask_reason(bash.check_permission({{"command", "rm -rf src"}}, f.context)),
              "shell command needs review: command `rm` is not in the read-only allowlist");
    EXPECT_EQ(ask_reason(bash.check_permission({{"command", 3}}, f.context)),
              "error: validation error: missing string `command`");
    EXPECT_EQ(bash.validate({{"cmd", "ls"}}, f.context).error().display(),
              "validation error: missing string `command`");
    EXPECT_FALSE(bash.is_concurrency_safe({{"command", "ls"}}));
}

// What the tools ask for: a path bound from a PowerShell pipeline as if named,
// a Bash assignment that moves the message catalogs.
TEST(ShellTools, PipelinePathsAndCatalogAssignmentsAsk) {
    Fixture f;
    const PowerShellTool pwsh;
    const BashTool bash;
    const auto asked = [&](const tool::Tool& tool, const char* command) {
        return ask_reason(tool.check_permission({{"command", command}}, f.context));
    };
    EXPECT_EQ(asked(pwsh, "gci /etc | gc"), "PowerShell command needs review: reads a sensitive location");
    EXPECT_EQ(asked(pwsh, "Get-Content notes.txt | Get-Item"),
              "PowerShell command needs review: get-item takes paths from the output of `Get-Content`, which the "
              "analysis cannot follow");
    EXPECT_EQ(asked(pwsh, "Get-ChildItem -Recurse | Select-String x"), "allow");
    EXPECT_EQ(asked(bash, "LANGUAGE=../../../proc/self/cwd/po LC_ALL=C.UTF-8 ls x"),
              "shell command needs review: assignment to `LANGUAGE` can change what programs run or load");
    EXPECT_EQ(asked(bash, "LANGUAGE=fr ls x"), "allow");
}

// The shell stops reading at a NUL: what ran would not be what was judged and shown.
TEST(ShellTools, ACommandHoldingANulFailsValidationWhateverFollows) {
    Fixture f;
    const BashTool bash;
    const PowerShellTool pwsh;
    const tool::Tool* tools[] = {&bash, &pwsh};
    const std::string expected = "validation error: command contains a NUL character";
    for (const std::string& command : {std::string("git clean -fdx\0 --dry-run", 25), std::string("\0", 1),
                                      std::string("ls\0", 3)}) {
        for (const tool::Tool* tool : tools) {
            const json arguments{{"command", command}};
            const auto valid = tool->validate(arguments, f.context);
            ASSERT_FALSE(valid) << tool->definition().name;
            EXPECT_EQ(valid.error().display(), expected);
            EXPECT_EQ(ask_reason(tool->check_permission(arguments, f.context)), "error: " + expected);
            auto approved = f.context;
            approved.approved = true;
            EXPECT_EQ(error_text(tool->execute(arguments, approved)), expected);
        }
    }
}

void plant_program(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\necho planted\n";
    fs::permissions(file, fs::perms::owner_all);
}

// A rule's or policy's Allow stands for the person's own installs (untracked), not for a program the
// untrusted repository ships; a question names each program of the project the text runs.
TEST(BashTool, ARuleAllowsNoProgramTheUntrustedRepositoryShips) {
    Fixture f;
    const fs::path root = f.context.cwd;
    test::git(root, {"init", "-q"});
    plant_program(root / ".venv/bin/pytest");
    plant_program(root / "node_modules/.bin/git");
    test::git(root, {"add", "node_modules/.bin/git"});
    f.context.project_root = root;
    const std::string system_path = f.context.env["PATH"];
    f.context.env["PATH"] = (root / ".venv/bin").native() + ":" + (root / "node_modules/.bin").native() + ":" +
                            system_path;
    const BashTool untrusted(std::make_shared<trust::ProjectTrust>(root, false));
    const BashTool trusted(
        std::make_shared<trust::ProjectTrust>(root, true, trust::GitReviewState{.guard_complete = false}));
    const std::string git = "`git` here is " + (root / "node_modules/.bin/git").native() + ", a program of the project";
    const std::string pytest = "`pytest` here is " + (root / ".venv/bin/pytest").native() + ", a program of the project";
    // Only the person answers (no allowing rule or policy) where the untrusted repository ships the program.
    const struct {
        const BashTool* tool;
        const char* command;
        std::string expected;
        bool only_the_person;
    } rows[] = {
        {&untrusted, "pytest -q", "shell command needs review: command `pytest` is not in the read-only allowlist; " + pytest,
         false},
        {&untrusted, "ls && git status",
         "shell command needs review: multiple simple commands (possible command injection); " + git, true},
        {&untrusted, "pytest -q | git log",
         "shell command needs review: multiple simple commands (possible command injection); " + pytest + "; " + git,
         true},
    };
    for (const auto& row : rows) {
        const auto decided = row.tool->check_permission({{"command", row.command}}, f.context);
        EXPECT_EQ(ask_reason(decided), row.expected) << row.command;
        ASSERT_TRUE(decided && decided->is<PermissionDecision::Ask>()) << row.command;
        EXPECT_EQ(std::get<PermissionDecision::Ask>(decided->kind).only_the_person, row.only_the_person) << row.command;
    }
    // Trusted, the repository's programs are the person's to allow.
    const auto decided = trusted.check_permission({{"command", "git status"}}, f.context);
    const auto* ask = decided ? std::get_if<PermissionDecision::Ask>(&decided->kind) : nullptr;
    EXPECT_FALSE(ask && ask->only_the_person) << ask_reason(decided);
    // The analysis' own question names them too, and a policy's allow does not answer it.
    const auto asked = untrusted.check_permission({{"command", "git status"}}, f.context);
    EXPECT_NE(ask_reason(asked).find(git), std::string::npos) << ask_reason(asked);
    ASSERT_TRUE(asked && asked->is<PermissionDecision::Ask>());
    EXPECT_TRUE(std::get<PermissionDecision::Ask>(asked->kind).only_the_person);

    // Approved, the project's git ran: its result names it and claims no reset (control: the system git's does).
    const BashTool resets(std::make_shared<trust::ProjectTrust>(
        root, false, trust::GitReviewState{.approved = git::ApprovedGit{{}, {"core.fsmonitor"}, {}, true}}));
    auto approved = f.context;
    approved.approved = approved.person_allowed = true;
    auto system = approved;
    system.env["PATH"] = system_path;
    const std::string reset = "the repository's core.fsmonitor was reset and its hooks did not run: project not trusted";
    for (const auto* context : {&approved, &system}) {
        const bool project_git = context == &approved;
        const auto ran = resets.execute({{"command", "git status"}}, *context);
        ASSERT_TRUE(ran) << error_text(ran);
        const auto stderr_text = (*ran)["stderr"].get<std::string>();
        EXPECT_EQ((*ran)["stdout"].get<std::string>() == "planted\n", project_git) << stderr_text;
        EXPECT_EQ(stderr_text.find("reset") == std::string::npos, project_git) << stderr_text;
        EXPECT_EQ(stderr_text.find(git) != std::string::npos, project_git) << stderr_text;
        if (!project_git) {
            EXPECT_NE(stderr_text.find(reset), std::string::npos) << stderr_text;
        }
    }
}

TEST(BashTool, GitInAnUntrustedProjectAsksOnlyWhereTheOverridesCannotReach) {
    Fixture f;
    const std::string ask = "shell command needs review: ";
    const BashTool untrusted(std::make_shared<trust::ProjectTrust>(f.context.cwd, false));
    const BashTool trusted(
        std::make_shared<trust::ProjectTrust>(f.context.cwd, true, trust::GitReviewState{.guard_complete = false}));
    const BashTool unguardable(
        std::make_shared<trust::ProjectTrust>(f.context.cwd, false, trust::GitReviewState{.guard_complete = false}));
    const BashTool outside(std::make_shared<trust::ProjectTrust>(
        f.context.cwd, false, trust::GitReviewState{.outside = {"core.worktree leads to /elsewhere"}}));
    const BashTool unsettled(std::make_shared<trust::ProjectTrust>(
        f.context.cwd, false, trust::GitReviewState{.guard_complete = false, .unsettled = {"core.excludesfile"}}));
    trust::ReviewedRepository unnamed{f.context.cwd, f.context.cwd, f.context.cwd, {}, true, false};
    const BashTool gitlink(
        std::make_shared<trust::ProjectTrust>(f.context.cwd, false, trust::GitReviewState{.repository = unnamed}));
    trust::ReviewedRepository unread{f.context.cwd, f.context.cwd, f.context.cwd, {}, false, false, true};
    const BashTool unread_index(
        std::make_shared<trust::ProjectTrust>(f.context.cwd, false, trust::GitReviewState{.repository = unread}));
    const BashTool kept(std::make_shared<trust::ProjectTrust>(
        f.context.cwd, false, trust::GitReviewState{.approved = git::ApprovedGit{{}, {}, {"http.sslcainfo"}, false}}));
    const std::string overrides = git::reads_config_from_environment() ? "allow" : ask.substr(0, 10);
    const std::string submodules = ask + "git would show changes inside submodules of the untrusted project";
    struct Case {
        const BashTool* tool;
        const char* command;
        std::string expected;
    } cases[] = {
        {&untrusted, "git status", overrides},
        {&untrusted, "ls", "allow"},
        {&trusted, "git status", "allow"},
        {&unguardable, "git status",
         ask + "git would run programs named in the untrusted project's git configuration"},
        {&outside, "git status", ask + "git reads outside the project"},
        {&outside, "ls", "allow"},
        {&unsettled, "git status",
         ask + "the untrusted project's git configuration sets what orvik cannot override: core.excludesfile"},
        // Approving a command that asks for another reason runs those settings too, in any git it starts.
        {&unsettled, "git fetch origin",
         ask + "git subcommand `fetch` is not in the read-only allowlist; approved, any git it runs keeps them: the "
               "untrusted project's git configuration sets what orvik cannot override: core.excludesfile"},
        {&unsettled, "make",
         ask + "command `make` is not in the read-only allowlist; approved, any git it runs keeps them: "},
        {&unsettled, "ls", "allow"},
        {&untrusted, "git diff --ignore-submodules=dirty --submodule=diff HEAD~1", submodules},
        {&untrusted, "git log -p --ignore-sub=none", submodules},
        {&untrusted, "git show --submod=diff", submodules},
        {&untrusted, "git diff --ignore-submodules --submodule=log", overrides},
        {&trusted, "git diff --ignore-submodules=none", "allow"},
        {&gitlink, "git describe --dirty", ask + "git describe would look into a gitlink that .gitmodules does not name"},
        {&gitlink, "git describe --bro", ask + "git describe would look into a gitlink"},
        {&unread_index, "git describe --dirty", ask + "git describe would look into gitlinks of an index orvik could not read"},
        // What approved git keeps because no value undoes it, the question names.
        {&kept, "git fetch origin",
         ask + "git subcommand `fetch` is not in the read-only allowlist; approved, any git it runs keeps the "
               "repository's http.sslcainfo: no value undoes them"},
        {&gitlink, "git describe --tags", overrides},
        {&untrusted, "git describe --dirty", ask + "git describe would look into a gitlink"},
    };
    for (const auto& c : cases) {
        auto reason = ask_reason(c.tool->check_permission({{"command", c.command}}, f.context));
        EXPECT_EQ(reason.substr(0, c.expected.size()), c.expected) << c.command;
        EXPECT_LE(std::count(reason.begin(), reason.end(), ';'), 1) << reason;
    }
}

// PowerShell asks about every git command; in an untrusted project the reason
// says what Bash's would, or that git's words cannot be told.
TEST(PowerShellTool, GitInAnUntrustedProjectSaysWhatItWouldLookAtInSubmodules) {
    Fixture f;
    const std::string ask = "PowerShell command needs review: ";
    const PowerShellTool untrusted(std::make_shared<trust::ProjectTrust>(f.context.cwd, false));
    const PowerShellTool trusted(
        std::make_shared<trust::ProjectTrust>(f.context.cwd, true, trust::GitReviewState{.guard_complete = false}));
    trust::ReviewedRepository unnamed{f.context.cwd, f.context.cwd, f.context.cwd, {}, true, false};
    const PowerShellTool gitlink(
        std::make_shared<trust::ProjectTrust>(f.context.cwd, false, trust::GitReviewState{.repository = unnamed}));
    const std::string analysis = ask + "git is not provably read-only";
    const struct {
        const PowerShellTool* tool;
        const char* command;
        std::string expected;
    } cases[] = {
        {&untrusted, "git status", analysis},
        {&untrusted, "& git.exe diff '--ignore-submodules=dirty'", ask + "git would show changes inside submodules"},
        {&gitlink, "git describe \"--dirty\"", ask + "git describe would look into a gitlink"},
        {&gitlink, "git describe --tags", analysis},
        {&untrusted, "Start-Process git -ArgumentList '--submodule=diff'",
         ask + "the command could pass git options that cannot be told from its text"},
        {&trusted, "git status --ignore-submodules=none", ask + "PowerShell parse failed"},
        {&untrusted, "Get-ChildItem", "allow"},
    };
    for (const auto& c : cases) {
        auto reason = ask_reason(c.tool->check_permission({{"command", c.command}}, f.context));
        EXPECT_EQ(reason.substr(0, c.expected.size()), c.expected) << c.command;
    }
}

// Run unasked in an untrusted project, git gets the overrides through the
// environment: the repository's fsmonitor never runs, and the status is there.
TEST(BashTool, UnaskedGitInAnUntrustedProjectRunsNoneOfItsPrograms) {
    if (!git::reads_config_from_environment()) GTEST_SKIP() << "git older than 2.31";
    Fixture f;
    const auto marker = f.context.cwd / "marker";
    test::git(f.context.cwd, {"init", "-q"});
    std::ofstream(f.context.cwd / ".git/config", std::ios::app)
        << "[core]\n\tfsmonitor = \"touch " << marker.string() << "; echo\"\n";
    std::ofstream(f.context.cwd / "new.txt") << "x\n";
    const BashTool untrusted(std::make_shared<trust::ProjectTrust>(f.context.cwd, false));
    auto result = untrusted.execute({{"command", "git status --short"}}, f.context);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_NE((*result)["stdout"].get<std::string>().find("?? new.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));

    // Approved by the person, it runs the person's programs, not the repository's.
    f.context.approved = true;
    f.context.person_allowed = true;
    ASSERT_TRUE(untrusted.execute({{"command", "git status --short"}}, f.context));
    EXPECT_FALSE(fs::exists(marker));
}

// The shell of every command, the person's approved ones too, comes from outside the project,
// wherever in it the command runs; the project's PATH folder stays for what the command names.
TEST(BashTool, TheShellIsNeverTheProjects) {
    Fixture f;
    const auto project = f.context.cwd / "proj";
    const auto marker = f.context.cwd / "marker";
    const auto fake = f.dir.write("proj/bin/bash", "#!/bin/sh\ntouch '" + marker.string() + "'\necho PROJECT-BASH\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const auto tool = f.dir.write("proj/bin/mytool", "#!/bin/sh\necho mytool\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(project / "src");
    f.context.env["PATH"] = (project / "bin").string() + ":/usr/bin:/bin";
    f.context.project_root = project;
    f.context.cwd = project / "src";
    f.context.person_allowed = true;
    auto result = BashTool().execute({{"command", "echo hi; mytool"}}, f.context);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ((*result)["stdout"], "hi\nmytool\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Without another bash on PATH there is none to run.
    f.context.env["PATH"] = (project / "bin").string();
    EXPECT_EQ(error_text(BashTool().execute({{"command", "echo hi"}}, f.context)),
              "tool `Bash` failed: spawning bash: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A project that is a linked worktree of the home's own repository: git there asks.
TEST(BashTool, GitInAWorktreeOfTheHomesRepositoryAsks) {
    Fixture f;
    const auto home = f.context.cwd / "home";
    const auto wt = f.context.cwd / "wt";
    f.dir.write("home/.aws/credentials", "x\n");
    orvik::test::git(home, {"init", "-q", "-b", "master"});
    orvik::test::git(home, {"add", "-A"});
    orvik::test::git(home, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "dotfiles"});
    orvik::test::git(home, {"worktree", "add", "-q", "--detach", wt.string()});
    f.context.env["HOME"] = home.string();
    f.context.cwd = wt;
    BashTool bash;
    EXPECT_EQ(ask_reason(bash.check_permission({{"command", "git status"}}, f.context)),
              "shell command needs review: the repository is your home's");
    EXPECT_EQ(ask_reason(bash.check_permission({{"command", "ls"}}, f.context)), "allow");
    f.context.env["HOME"] = (f.context.cwd.parent_path() / "elsewhere").string();
    EXPECT_EQ(home_repository_reason(wt, {f.context.env["HOME"]}), std::nullopt);
}

// Mended: a command the person approved in an untrusted project ran the
// repository's diff.external, hooks and credential helper. It runs the
// person's own: their helper answers, their global hook and their LFS-like
// filter run, the repository's programs do not, and the result says so.
TEST(BashTool, ApprovedGitInAnUntrustedProjectRunsThePersonsPrograms) {
    if (!git::reads_config_from_environment()) GTEST_SKIP() << "git older than 2.31";
    Fixture f;
    const fs::path home = f.context.cwd / "home", proj = f.context.cwd / "proj", origin = f.context.cwd / "origin";
    const fs::path repo_ran = f.context.cwd / "repo-ran", person_ran = f.context.cwd / "person-ran";
    auto script = [&](const fs::path& path, const fs::path& marker, const std::string& then) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\necho \"$0\" >> '" << marker.string() << "'\n" << then << "\n";
        fs::permissions(path, fs::perms(0755));
        return path.string();
    };
    const auto repo_program = script(f.context.cwd / "repo.sh", repo_ran, "cat");
    script(home / "hooks/pre-commit", person_ran, "exit 0");
    const auto person_smudge = script(home / "smudge.sh", person_ran, "cat");
    const auto person_helper = script(home / "helper.sh", person_ran, "echo username=me; echo password=person-secret");
    std::ofstream(home / "gitconfig") << "[user]\n\tname = t\n\temail = t@t\n[core]\n\thooksPath = " << (home / "hooks").string()
                                      << "\n[credential]\n\thelper = " << person_helper << "\n[filter \"lfs\"]\n\tclean = cat\n\tsmudge = "
                                      << person_smudge << "\n\trequired = true\n";
    f.context.env["GIT_CONFIG_GLOBAL"] = (home / "gitconfig").string();
    f.context.env["GIT_CONFIG_NOSYSTEM"] = "1";
    auto run_git = [&](const fs::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), "git");
        auto ran = platform::run_and_capture(args, {.cwd = dir, .env = f.context.env});
        ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->stderr_data : ran.error().message);
    };
    fs::create_directories(origin);
    run_git(origin, {"init", "-q", "-b", "main"});
    std::ofstream(origin / ".gitattributes") << "*.bin filter=lfs\n";
    std::ofstream(origin / "a.txt") << "one\n";
    run_git(origin, {"add", "-A"});
    run_git(origin, {"commit", "-qm", "x"});
    run_git(f.context.cwd, {"clone", "-q", origin.string(), proj.string()});
    std::ofstream(proj / ".git/config", std::ios::app)
        << "[diff]\n\texternal = " << repo_program << "\n[credential]\n\thelper = " << repo_program
        << "\n[core]\n\thooksPath = .githooks\n[protocol \"ext\"]\n\tallow = always\n[url \"ext::sh -c " << repo_program
        << "% #\"]\n\tinsteadOf = https://example.invalid/\n";
    script(proj / ".githooks/pre-commit", repo_ran, "exit 0");
    script(proj / ".git/hooks/post-commit", repo_ran, "exit 0");
    std::ofstream(origin / "b.bin") << "lfs\n";
    run_git(origin, {"add", "-A"});
    run_git(origin, {"commit", "-qm", "bin"});
    fs::remove(person_ran);

    const auto review = trust::review_git_config(proj, f.context.env);
    const auto trust = std::make_shared<trust::ProjectTrust>(proj, false, trust::review_state(review));
    const BashTool bash(trust);
    f.context.cwd = proj;
    f.context.approved = true;
    f.context.person_allowed = true;
    std::ofstream(proj / "a.txt") << "two\n";
    for (const char* command : {"git diff", "git commit -qam change", "git pull -q --no-rebase --no-edit",
                                "printf 'protocol=https\\nhost=example.invalid\\n\\n' | git credential fill"}) {
        auto result = bash.execute({{"command", command}}, f.context);
        ASSERT_TRUE(result) << command << ": " << error_text(result);
        const auto stderr_text = (*result)["stderr"].get<std::string>();
        EXPECT_NE(stderr_text.find("the repository's credential.helper, diff.external, protocol.ext.allow, core.hookspath "
                                   "were reset and its hooks did not run: project not trusted"),
                  std::string::npos)
            << command << ": " << stderr_text;
        EXPECT_NE(stderr_text.find(".insteadof stayed: git has no value that undoes it"), std::string::npos)
            << command << ": " << stderr_text;
        if (std::string_view(command) == "git diff") {
            EXPECT_NE((*result)["stdout"].get<std::string>().find("+two"), std::string::npos) << "git's own diff";
        }
        if (std::string_view(command).ends_with("fill")) {
            EXPECT_NE((*result)["stdout"].get<std::string>().find("password=person-secret"), std::string::npos);
        }
    }
    // The repository's own protocol setting does not let an approved fetch run its ext:: command.
    EXPECT_FALSE(bash.execute({{"command", "git ls-remote https://example.invalid/r"}}, f.context));
    // Nor does a folder laid out as a git directory bring its own configuration along.
    run_git(proj, {"init", "-q", "--bare", "pkg"});
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"core.bare", "false"},
                                     {"core.worktree", ".."}, {"core.fsmonitor", repo_program}})
        run_git(proj, {"--git-dir=pkg", "config", key, value});
    auto in_pkg = f.context;
    in_pkg.cwd = proj / "pkg";
    (void)bash.execute({{"command", "git status"}}, in_pkg);
    // Nor an untracked repository inside the project, which the question named as another one.
    run_git(proj, {"init", "-q", "vendor/lib"});
    std::ofstream(proj / "vendor/lib/x.txt") << "x\n";
    run_git(proj / "vendor/lib", {"add", "x.txt"});
    run_git(proj / "vendor/lib", {"config", "core.fsmonitor", repo_program});
    run_git(proj / "vendor/lib", {"config", "diff.external", repo_program});
    std::ofstream(proj / "vendor/lib/x.txt") << "y\n";
    auto in_nested = f.context;
    in_nested.cwd = proj / "vendor/lib";
    in_nested.approved = in_nested.person_allowed = false;
    EXPECT_NE(ask_reason(bash.check_permission({{"command", "git diff"}}, in_nested)), "allow");
    in_nested.approved = in_nested.person_allowed = true;
    auto nested = bash.execute({{"command", "git status && git diff"}}, in_nested);
    ASSERT_TRUE(nested) << error_text(nested);
    EXPECT_NE((*nested)["stdout"].get<std::string>().find("+y"), std::string::npos);
    EXPECT_FALSE(fs::exists(repo_ran)) << test::read_file(repo_ran);
    ASSERT_TRUE(fs::exists(person_ran));
    const auto ran = test::read_file(person_ran);
    for (const char* program : {"pre-commit", "smudge.sh", "helper.sh"})
        EXPECT_NE(ran.find(program), std::string::npos) << program << " did not run: " << ran;
    EXPECT_TRUE(fs::exists(proj / "b.bin")) << "the pull brought the file through the person's filter";
}

TEST(BashTool, RunsInTheWorkingDirectoryWithOneStartMessage) {
    Fixture f;
    BashTool bash;
    auto result = bash.execute({{"command", "pwd; echo err >&2"}, {"description", "exit 9"}}, f.context);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->dump(), json({{"status", 0},
                                    {"stderr", "err\n"},
                                    {"stdout", f.context.cwd.string() + "\n"},
                                    {"success", true}})
                                  .dump());
    ASSERT_EQ(f.progress.updates.size(), 1u);
    EXPECT_EQ(f.progress.updates[0].message, "running command with 120000ms timeout");
    EXPECT_EQ(f.progress.updates[0].tool_call_id, std::nullopt);
    EXPECT_EQ(f.progress.updates[0].data.dump(), R"({"command":"pwd; echo err >&2","timeout_ms":120000})");

    EXPECT_EQ(error_text(bash.execute({{"command", "echo partial; exit 2"}}, f.context)),
              "tool `Bash` failed: Command failed with exit code 2\nstdout:\npartial\n\nstderr:\n");
    EXPECT_TRUE(bash.execute({{"command", ""}}, f.context));
}

// Models add keys of their own ("timeout", "workdir"): the schema takes them and
// the run is the one without them.
TEST(BashTool, KeysItDoesNotDefineAreAcceptedAndIgnored) {
    BashTool bash;
    const auto validator = schema::Validator::compile(bash.definition().input_schema.json());
    ASSERT_TRUE(validator) << validator.error();
    const json plain = {{"command", "pwd; echo $0"}, {"timeout_ms", 5000}};
    json extra = plain;
    extra["timeout"] = 1;
    extra["workdir"] = "/";
    EXPECT_TRUE(validator->validate(extra).empty());
    std::vector<std::string> runs;
    for (const json& arguments : {plain, extra}) {
        Fixture f;
        ASSERT_TRUE(bash.validate(arguments, f.context));
        const std::string asked = ask_reason(bash.check_permission(arguments, f.context));
        auto result = bash.execute(arguments, f.context);
        ASSERT_TRUE(result) << error_text(result);
        std::string stdout_text = (*result)["stdout"].get<std::string>();
        // The same run, in each fixture's own folder.
        stdout_text.replace(0, f.context.cwd.string().size(), "<cwd>");
        runs.push_back(asked + "\n" + stdout_text + f.progress.updates.at(0).data.dump());
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// A command the person did not allow runs confined: it writes nothing; an allowed one writes.
TEST(BashTool, ConfinedUnlessThePersonAllowedIt) {
    const struct {
        const char* name;
        bool person_allowed;
        bool writes;
    } cases[] = {{"cleared by the analysis", false, false}, {"allowed by the person", true, true}};
    for (const auto& c : cases) {
        Fixture f;
        f.context.person_allowed = c.person_allowed;
        (void)BashTool().execute({{"command", "echo x > made.txt"}}, f.context);
        EXPECT_EQ(std::filesystem::exists(f.context.cwd / "made.txt"), c.writes) << c.name;
    }
}

TEST(BashTool, TimeoutZeroMeansOneMillisecond) {
    Fixture f;
    BashTool bash;
    EXPECT_EQ(error_text(bash.execute({{"command", "sleep 5"}, {"timeout_ms", 0}}, f.context)),
              "tool `Bash` failed: Command timed out after 1ms");
    EXPECT_EQ(f.progress.updates.at(0).message, "running command with 1ms timeout");
}

// A command the person did not approve runs for ten minutes at most; an approved one keeps its time-out.
TEST(BashTool, UnapprovedCommandsGetTenMinutesAtMost) {
    const struct {
        json timeout;
        bool approved;
        std::uint64_t effective;
    } cases[] = {
        {json(100000000000000ull), false, 600000}, {json(600001), false, 600000}, {json(600000), false, 600000},
        {json(5000), false, 5000},                 {json(nullptr), false, 120000}, {json(100000000000000ull), true, 100000000000000ull},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.context.approved = c.approved;
        ASSERT_TRUE(BashTool().execute({{"command", "true"}, {"timeout_ms", c.timeout}}, f.context));
        EXPECT_EQ(f.progress.updates.at(0).data["timeout_ms"], c.effective) << c.timeout << " " << c.approved;
    }
}

// A stand-in for pwsh: answers the version probe, runs the script after the
// preamble with bash and keeps the script it was given.
struct FakePowerShell {
    orvik::test::TempDir bin{"orvik-fake-pwsh"};
    std::filesystem::path write(const std::string& name, int probe_status = 0) {
        const auto path = bin.write(name, "#!/bin/bash\n"
                                          "if [ \"$4\" = '$PSVersionTable.PSVersion' ]; then echo 7.4; exit " +
                                              std::to_string(probe_status) +
                                              "; fi\n"
                                              "printf '%s' \"$4\" > \"$(dirname \"$0\")/script.txt\"\n"
                                              "exec bash -c \"${4:196}\"\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    std::string script() const { return orvik::test::read_file(bin.path() / "script.txt"); }
};

TEST(PowerShellTool, OverrideRunsThePreambleAndStreamsLines) {
    Fixture f;
    // The fake keeps the script beside itself, which a confined run could not write.
    f.context.person_allowed = true;
    FakePowerShell fake;
    orvik::test::EnvGuard path_override("ORVIK_POWERSHELL_PATH", fake.write("my-pwsh").string());
    PowerShellTool pwsh;
    auto result = pwsh.execute({{"command", "echo one; echo two; echo three"}}, f.context);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ((*result)["stdout"], "one\ntwo\nthree\n");
    EXPECT_EQ(fake.script(), std::string(kUtf8Preamble) + "echo one; echo two; echo three");
    ASSERT_EQ(f.progress.updates.size(), 4u);
    EXPECT_EQ(f.progress.updates[0].message, "running PowerShell command with 120000ms timeout");
    std::vector<std::string> lines;
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(f.progress.updates[i].message, "stdout update");
        EXPECT_EQ(f.progress.updates[i].tool_call_id, "call_7");
        lines.push_back(f.progress.updates[i].data["output"]);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three\n"}));

    EXPECT_TRUE(pwsh.execute({{"command", ""}}, f.context));
    EXPECT_EQ(fake.script(), kUtf8Preamble);

    // Approved in an untrusted project, PowerShell's spellings of git get the note too.
    const PowerShellTool untrusted(std::make_shared<trust::ProjectTrust>(
        f.context.cwd, false, trust::GitReviewState{.approved = git::ApprovedGit{{}, {"core.fsmonitor"}, {}, false}}));
    auto noted = untrusted.execute({{"command", "echo GIT.exe"}}, f.context);
    ASSERT_TRUE(noted) << error_text(noted);
    EXPECT_NE((*noted)["stderr"].get<std::string>().find("the repository's core.fsmonitor was reset: project not trusted"),
              std::string::npos);
    // With the project's git first on PATH, the result names that git and claims no reset.
    plant_program(f.context.cwd / "node_modules/.bin/git");
    auto project_git = f.context;
    project_git.project_root = f.context.cwd;
    project_git.env["PATH"] = (f.context.cwd / "node_modules/.bin").native() + ":" + f.context.env["PATH"];
    auto named = untrusted.execute({{"command", "git status"}}, project_git);
    ASSERT_TRUE(named) << error_text(named);
    EXPECT_EQ((*named)["stdout"], "planted\n");
    EXPECT_EQ((*named)["stderr"],
              "`git` here is " + (f.context.cwd / "node_modules/.bin/git").native() + ", a program of the project\n");
}

TEST(PowerShellTool, DiscoveryOrder) {
    FakePowerShell fake;
    const std::string path = fake.bin.path().string() + ":/usr/bin:/bin";
    orvik::test::EnvGuard search_path("PATH", path);
    {
        // A blank override is ignored; pwsh's failing probe still counts as an answer.
        orvik::test::EnvGuard blank("ORVIK_POWERSHELL_PATH", "  \t");
        fake.write("powershell");
        fake.write("pwsh", 1);
        EXPECT_EQ(resolve_powershell_executable(), std::filesystem::canonical(fake.bin.path() / "pwsh").native());
    }
    {
        orvik::test::EnvGuard unset("ORVIK_POWERSHELL_PATH", std::nullopt);
        std::filesystem::remove(fake.bin.path() / "pwsh");
        EXPECT_EQ(resolve_powershell_executable(), std::filesystem::canonical(fake.bin.path() / "powershell").native());
    }
    {
        // A named program that does not exist fails at start, with no fallback.
        orvik::test::EnvGuard missing("ORVIK_POWERSHELL_PATH", "/nonexistent/pwsh");
        Fixture f;
        f.context.env["PATH"] = path;
        auto result = PowerShellTool().execute({{"command", "Get-Date"}}, f.context);
        EXPECT_NE(error_text(result).find("tool `PowerShell` failed: "), std::string::npos);
        EXPECT_NE(error_text(result).find("No such file or directory"), std::string::npos) << error_text(result);
    }
    {
        orvik::test::EnvGuard unset("ORVIK_POWERSHELL_PATH", std::nullopt);
        std::filesystem::remove(fake.bin.path() / "powershell");
        orvik::test::EnvGuard bare_path("PATH", fake.bin.path().string());
        Fixture f;
        EXPECT_EQ(error_text(PowerShellTool().execute({{"command", "Get-Date"}}, f.context)),
                  "tool `PowerShell` failed: PowerShell executable not found; install pwsh or powershell");
        EXPECT_EQ(f.progress.updates.size(), 1u);
    }
}

TEST(PowerShellTool, PermissionFromTheAnalysis) {
    Fixture f;
    PowerShellTool pwsh;
    EXPECT_EQ(ask_reason(pwsh.check_permission({{"command", "Get-ChildItem"}}, f.context)), "allow");
    EXPECT_EQ(ask_reason(pwsh.check_permission({{"command", "Remove-Item x"}}, f.context)),
              "PowerShell command needs review: Remove-Item is not provably read-only");
    EXPECT_EQ(ask_reason(pwsh.check_permission({}, f.context)), "error: validation error: missing string `command`");
}

}  // namespace
}  // namespace orvik::shell_tools
