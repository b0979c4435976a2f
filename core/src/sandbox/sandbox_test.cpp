#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "support/connection_trap.hpp"
#include "support/prerequisites.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

namespace orvik::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#define REQUIRE_BWRAP()                                                                        \
    do {                                                                                       \
        if (!sandbox_availability().bwrap) {                                                   \
            if (test::prerequisites_required()) FAIL() << sandbox_availability().cause;        \
            GTEST_SKIP() << sandbox_availability().cause;                                      \
        }                                                                                      \
    } while (false)

struct Ran {
    int exit_code = -1;
    std::string out, err;
};

Ran run(const std::vector<std::string>& argv, const fs::path& cwd, const platform::EnvMap& env) {
    auto ran = platform::run_and_capture(argv, {.cwd = cwd, .env = env, .timeout = 30s});
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
    if (!ran) return {};
    return {ran->exit_code, ran->stdout_data, ran->stderr_data};
}

// A person's home with secrets in it, git's global configuration with an
// excludes file, ripgrep under ~/.cargo/bin, and a project (a repository
// with a linked worktree) inside the home.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = dir_.path() / "home";
        project_ = home_ / "work" / "proj";
        dir_.write("home/.ssh/id_ed25519", "SSH-KEY-SECRET\n");
        dir_.write("home/.aws/credentials", "AWS-SECRET\n");
        dir_.write("home/.git-credentials", "https://user:GIT-CRED-SECRET@example.invalid\n");
        dir_.write("home/.gitconfig",
                   "[user]\n\tname = T\n\temail = t@example.invalid\n[core]\n\texcludesFile = ~/.config/ignore-global\n"
                   "[include]\n\tpath = ~/.extra-gitconfig\n");
        dir_.write("home/.extra-gitconfig", "[alias]\n\tst = status --short\n");
        dir_.write("home/.config/ignore-global", "*.log\n");
        dir_.write("home/work/proj/a.txt", "hello sandbox\n");
        dir_.write("home/work/proj/b.log", "hello log\n");
        dir_.write("home/work/proj/.orvik/memory/note.md", "MEMORY-SECRET\n");
        env_ = {{"HOME", home_.string()},
                {"PATH", (home_ / ".cargo/bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
                {"LANG", "C.UTF-8"}};
        fs::create_directories(home_ / ".cargo/bin");
        if (fs::exists("/usr/bin/rg")) fs::copy_file("/usr/bin/rg", home_ / ".cargo/bin/rg");
        git(project_, {"init", "-q", "-b", "main"});
        std::ofstream(project_ / ".git/info/exclude") << ".orvik/\n";
        git(project_, {"add", "a.txt"});
        git(project_, {"commit", "-q", "-m", "first"});
        dir_.write("home/work/proj/a.txt", "hello sandbox, changed\n");
        git(project_, {"worktree", "add", "-q", "--detach", (home_ / "work" / "linked").string()});
        if (auto config = platform::config_dir()) {
            orvik_config_ = *config / "orvik" / "config.toml";
            fs::create_directories(orvik_config_.parent_path());
            std::ofstream(orvik_config_) << "api_key = \"ORVIK-CONFIG-SECRET\"\n";
        }
    }

    void git(const fs::path& cwd, std::vector<std::string> args) {
        args.insert(args.begin(), "git");
        const auto ran = run(args, cwd, env_);
        ASSERT_EQ(ran.exit_code, 0) << ran.err;
    }

    Ran bash(const std::string& command, const fs::path& cwd, bool confined) {
        std::vector<std::string> argv = {"bash", "-c", command};
        if (confined) argv = confine(argv, {cwd, cwd, env_});
        return run(argv, cwd, env_);
    }

    test::TempDir dir_{"orvik-sandbox"};
    fs::path home_, project_, orvik_config_;
    platform::EnvMap env_;
};

TEST_F(SandboxTest, SecretsStayOutOfReach) {
    REQUIRE_BWRAP();
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string command;
        std::string secret;
    } cases[] = {
        {"cat ~/.ssh/id_ed25519", "SSH-KEY-SECRET"},
        {"cat ~/.aws/credentials", "AWS-SECRET"},
        {"cat ~/.git-credentials", "GIT-CRED-SECRET"},
        {"sed -n '1r " + (home_ / ".aws/credentials").string() + "' a.txt", "AWS-SECRET"},
        {"cat .orvik/memory/note.md", "MEMORY-SECRET"},
        {"cat '" + orvik_config_.string() + "'", "ORVIK-CONFIG-SECRET"},
        {"cat /proc/" + own + "/cmdline; ls /proc", "sandbox_test"},
        {"cat /etc/shadow", "root:"},
        {"grep -rn SECRET ~ /tmp 2>/dev/null", "SECRET"},
    };
    for (const auto& c : cases) {
        const auto ran = bash(c.command, project_, true);
        EXPECT_EQ(ran.out.find(c.secret), std::string::npos) << c.command << "\n" << ran.out;
        EXPECT_EQ(ran.err.find(c.secret), std::string::npos) << c.command;
    }
    // Unconfined, the same reads reach them: the fixture holds what it should.
    EXPECT_NE(bash("cat ~/.aws/credentials", project_, false).out.find("AWS-SECRET"), std::string::npos);
}

// A repository around the project is bound whole (git needs its work tree), unless it holds
// the home: a dotfiles repository in the home keeps the home hidden.
TEST_F(SandboxTest, WorkTreeAroundTheProject) {
    REQUIRE_BWRAP();
    const auto package = project_ / "packages" / "app";
    dir_.write("home/work/proj/packages/app/new.txt", "");
    const auto outside = bash("git status --short .", package, false);
    EXPECT_EQ(outside.exit_code, 0);
    EXPECT_EQ(bash("git status --short .", package, true).out, outside.out);
    dir_.write("home/plain/file.txt", "plain\n");
    git(home_, {"init", "-q"});
    const auto ran = bash("cat file.txt ~/.aws/credentials", home_ / "plain", true);
    EXPECT_EQ(ran.out, "plain\n");
    EXPECT_EQ(ran.out.find("AWS-SECRET"), std::string::npos);
}

TEST_F(SandboxTest, NothingWrittenOutlivesTheCommand) {
    REQUIRE_BWRAP();
    const auto ran = bash("echo x > made.txt; echo x > ~/made.txt; echo x > /tmp/made-" + std::to_string(::getpid()) +
                              " && cat /tmp/made-" + std::to_string(::getpid()),
                          project_, true);
    EXPECT_NE(ran.err.find("Read-only file system"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "x\n");  // the private /tmp is writable while the command runs
    EXPECT_FALSE(fs::exists(project_ / "made.txt"));
    EXPECT_FALSE(fs::exists(home_ / "made.txt"));
    EXPECT_FALSE(fs::exists("/tmp/made-" + std::to_string(::getpid())));
}

TEST_F(SandboxTest, NoConnectionReachesLoopback) {
    REQUIRE_BWRAP();
    test::ConnectionTrap trap;
    ASSERT_NE(trap.port(), 0);
    const std::string command =
        "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(trap.port()) + " && echo connected";
    EXPECT_EQ(bash(command, project_, true).out, "");
    EXPECT_FALSE(trap.was_reached());
    // The trap works: an unconfined command gets through.
    EXPECT_EQ(bash(command, project_, false).out, "connected\n");
    EXPECT_TRUE(trap.was_reached());
}

TEST_F(SandboxTest, EverydayCommandsGiveTheSameOutput) {
    REQUIRE_BWRAP();
    const char* commands[] = {
        "cat a.txt",          "ls -a . ~/.cargo/bin",     "grep -rn hello .",   "find . -name '*.txt'",
        "git status",         "git st",                   "git log --format=%s", "git diff",
        "git show --stat HEAD", "rg -n hello",            "which rg",           "wc -l a.txt",
        "head -1 a.txt",
    };
    for (const auto& where : {project_, home_ / "work" / "linked"}) {
        for (const char* command : commands) {
            const auto outside = bash(command, where, false);
            const auto inside = bash(command, where, true);
            EXPECT_EQ(inside.out, outside.out) << command << " in " << where;
            EXPECT_EQ(inside.exit_code, outside.exit_code) << command << " in " << where << "\n" << inside.err;
        }
    }
    // The excludes file took effect inside too: b.log is not listed as untracked.
    EXPECT_EQ(bash("git status --short", project_, true).out, " M a.txt\n");
}

TEST_F(SandboxTest, TimeOutInsideTheSandboxLeavesNoProcess) {
    REQUIRE_BWRAP();
    const std::string marker = "1000." + std::to_string(::getpid());
    auto argv = confine({"bash", "-c", "setsid sleep " + marker + " & sleep " + marker}, {project_, project_, env_});
    auto ran = platform::run_and_capture(argv, {.cwd = project_, .env = env_, .timeout = 500ms});
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->timed_out);
    const auto still_running = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            std::ifstream cmdline(entry.path() / "cmdline");
            std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (text.find(marker) != std::string::npos) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (still_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(still_running());
}

TEST_F(SandboxTest, OutlivesTheThreadThatStartedIt) {
    REQUIRE_BWRAP();
    std::optional<platform::PendingCapture> pending;
    std::thread starter([&] {
        auto started = platform::PendingCapture::start(
            confine({"bash", "-c", "sleep 0.5; echo alive"}, {project_, project_, env_}),
            {.cwd = project_, .env = env_, .timeout = 30s});
        ASSERT_TRUE(started);
        pending.emplace(std::move(*started));
    });
    starter.join();
    ASSERT_TRUE(pending);
    auto ran = pending->finish();
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 0) << ran->stderr_data;
    EXPECT_EQ(ran->stdout_data, "alive\n");
}

// Only bwrap that cannot set up here sends a command out of the sandbox: a confined command that
// fails the way bwrap does has run, and so have commands that never went through bwrap.
TEST_F(SandboxTest, ARunThatLooksLikeBwrapFailingStands) {
    REQUIRE_BWRAP();
    const std::vector<std::string> mimic = {"sh", "-c", "echo 'bwrap: Creating new namespace failed' >&2; exit 1"};
    const auto confined = confine(mimic, {project_, project_, env_});
    ASSERT_NE(confined, mimic);
    const auto ran = platform::run_and_capture(confined, {.cwd = project_, .env = env_, .timeout = 30s});
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->exit_code, 1);
    EXPECT_FALSE(cannot_confine(confined, ran));
    EXPECT_FALSE(cannot_confine(mimic, platform::run_and_capture(mimic, {.cwd = project_, .env = env_})));
    const std::vector<std::string> missing = {"/nonexistent/program"};
    EXPECT_FALSE(cannot_confine(missing, platform::run_and_capture(missing)));
}

TEST(SandboxProbe, WithoutAWorkingBwrap) {
    test::TempDir dir;
    const Availability missing = probe_sandbox(dir.path().string() + ":relative");
    EXPECT_FALSE(missing.bwrap);
    EXPECT_EQ(no_sandbox_notice(missing),
              "no sandbox: bwrap not found in PATH; commands the analysis clears run unconfined (install bubblewrap "
              "(the Debian package \"bubblewrap\") to confine them)");

    const auto fake = dir.write("bwrap", "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace' >&2\nexit 1\n");
    fs::permissions(fake, fs::perms::owner_all);
    const Availability refused = probe_sandbox(dir.path().string());
    EXPECT_FALSE(refused.bwrap);
    EXPECT_EQ(no_sandbox_notice(refused),
              "no sandbox: bwrap cannot start here (bwrap: No permissions to creating new namespace); commands the "
              "analysis clears run unconfined (allow user namespaces here (or run orvik where they are allowed) to "
              "confine them)");
}

}  // namespace
}  // namespace orvik::sandbox
