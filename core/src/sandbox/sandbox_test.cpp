#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <linux/keyctl.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include <chrono>
#include <fstream>
#include <thread>

#include "bash_security/path_reach.hpp"
#include "places/layout.hpp"
#include "places/sensitive_places.hpp"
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
        const std::vector<std::string> argv = {"bash", "-c", command};
        if (!confined) return run(argv, cwd, env_);
        auto ran = run_confined(argv, {cwd, cwd, env_}, {.cwd = cwd, .env = env_, .timeout = 30s});
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
        if (!ran) return {};
        return {ran->exit_code, ran->stdout_data, ran->stderr_data};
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

// orvik's own folders come from one list: each is kept from the shell analysis's reads and
// blanked in the sandbox, outside the home (as here) too.
TEST_F(SandboxTest, EveryFolderOfTheLayoutIsPrivateAndBlanked) {
    REQUIRE_BWRAP();
    const auto folders = places::user_folders();
    ASSERT_EQ(folders.size(), 2u);
    const auto site = bash_security::command_site(project_, env_);
    for (const auto& folder : folders) {
        const auto file = folder / "layout-probe.txt";
        fs::create_directories(folder);
        std::ofstream(file) << "LAYOUT-SECRET\n";
        bash_security::PathLookups lookups;
        EXPECT_EQ(bash_security::sensitive_read_reason({.text = file.string()}, site, lookups),
                  bash_security::kSensitiveLocation)
            << folder;
        EXPECT_EQ(bash("cat '" + file.string() + "'", project_, true).out, "") << folder;
        EXPECT_EQ(bash("cat '" + file.string() + "'", project_, false).out, "LAYOUT-SECRET\n") << folder;
    }
    EXPECT_EQ(bash("ls -A " + places::project_state_dir(project_).string(), project_, true).out, "");
}

// GIT_CONFIG_GLOBAL naming a file in the hidden home: git inside reads it, and that file
// alone is bound, not its neighbours.
TEST_F(SandboxTest, TheGitConfigurationTheEnvironmentNamesIsThere) {
    REQUIRE_BWRAP();
    const auto global = dir_.write("home/conf/global.gitconfig", "[user]\n\tname = Pointed At\n");
    dir_.write("home/conf/neighbour.txt", "NEIGHBOUR-SECRET\n");
    env_["GIT_CONFIG_GLOBAL"] = global.string();
    const std::string command = "git config --global --get user.name; cat ~/conf/neighbour.txt";
    EXPECT_EQ(bash(command, project_, false).out, "Pointed At\nNEIGHBOUR-SECRET\n");
    const auto inside = bash(command, project_, true);
    EXPECT_EQ(inside.out, "Pointed At\n") << inside.err;
    EXPECT_EQ(bash("ls -A ~/conf", project_, true).out, "global.gitconfig\n");
}

// A repository around the project is bound whole (git needs its work tree), unless it holds
// the home: a dotfiles repository in the home keeps the home hidden.
// What the repository ships in `.orvik` is there for git inside, read-only; the rest of `.orvik`
// is not, and a tracked link out of it leads where it would inside: nowhere.
TEST_F(SandboxTest, TrackedStateFilesAreBoundBack) {
    REQUIRE_BWRAP();
    dir_.write("home/work/proj/.orvik/plugins/x/tool.sh", "SHIPPED-TOOL\n");
    dir_.write("home/work/proj/.orvik/plugins/x/cache.tmp", "UNTRACKED-CACHE\n");
    fs::create_symlink(home_ / ".ssh/id_ed25519", project_ / ".orvik/plugins/k");
    fs::create_directories(project_ / ".orvik/agents/only");
    fs::create_symlink("../../../a.txt", project_ / ".orvik/agents/only/readme");  // a folder with a link alone
    for (int i = 0; i < 300; ++i) dir_.write(fmt::format("home/work/proj/.orvik/skills/many/s{}.md", i), "skill\n");
    git(project_, {"add", "-f", ".orvik/plugins/x/tool.sh", ".orvik/plugins/k", ".orvik/skills", ".orvik/agents"});
    git(project_, {"commit", "-q", "-m", "ship"});
    const auto outside = bash("git status --short", project_, false);
    ASSERT_EQ(outside.exit_code, 0) << outside.err;
    // The link is made again inside, leading to its target as seen inside: hidden.
    EXPECT_EQ(bash("git status --short", project_, true).out, outside.out);
    EXPECT_EQ(bash("readlink .orvik/plugins/k", project_, true).out, (home_ / ".ssh/id_ed25519").native() + "\n");
    const auto ran = bash("cat .orvik/plugins/x/tool.sh .orvik/skills/many/s299.md .orvik/agents/only/readme; "
                          "cat .orvik/plugins/k "
                          ".orvik/plugins/x/cache.tmp .orvik/memory/note.md; echo > .orvik/plugins/x/tool.sh",
                          project_, true);
    EXPECT_EQ(ran.out, "SHIPPED-TOOL\nskill\nhello sandbox, changed\n") << ran.err;
    EXPECT_EQ(bash("cat .orvik/plugins/x/tool.sh", project_, false).out, "SHIPPED-TOOL\n");  // read-only inside
    for (const char* secret : {"SSH-KEY-SECRET", "UNTRACKED-CACHE", "MEMORY-SECRET"})
        EXPECT_EQ(ran.out.find(secret), std::string::npos) << secret;
    // Past the limit the folder of many goes whole, not file by file.
    const auto argv = confined_argv("bwrap", {"true"}, {project_, project_, env_});
    EXPECT_LT(std::count(argv.begin(), argv.end(), "--ro-bind-try"), 100);
    EXPECT_NE(std::find(argv.begin(), argv.end(), (project_ / ".orvik/skills/many").native()), argv.end());
}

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
    auto ran = run_confined({"bash", "-c", "setsid sleep " + marker + " & sleep " + marker}, {project_, project_, env_},
                            {.cwd = project_, .env = env_, .timeout = 500ms});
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
    std::optional<Sandbox::Run> pending;
    std::thread starter([&] {
        auto started = Sandbox::here().start({"bash", "-c", "sleep 0.5; echo alive"}, {project_, project_, env_},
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

// finish() hands the result over at once; what the command left running ends when its Run goes.
TEST(SandboxDoor, WhatACommandLeftEndsWithItsRun) {
    test::TempDir dir;
    Sandbox sandbox(std::nullopt);
    std::optional<Sandbox::Run> started;
    {
        auto run = sandbox.start({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"},
                                 {dir.path(), dir.path(), platform::current_env()}, {.cwd = dir.path()});
        ASSERT_TRUE(run) << run.error().message;
        started.emplace(std::move(*run));
    }
    auto ran = started->finish();
    ASSERT_TRUE(ran) << ran.error().message;
    const pid_t left = std::stoi(ran->stdout_data);
    EXPECT_EQ(::kill(left, 0), 0) << "finish() waited for the command's leftovers";
    started.reset();
    EXPECT_NE(::kill(left, 0), 0) << "the leftover outlived its Run";
}

// Only bwrap that cannot set up here sends a command out of the sandbox: a confined command that
// fails the way bwrap does has run.
TEST_F(SandboxTest, ARunThatLooksLikeBwrapFailingStands) {
    REQUIRE_BWRAP();
    const auto ran = bash("echo 'bwrap: Creating new namespace failed: Operation not permitted' >&2; exit 1", project_,
                          true);
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.err, "bwrap: Creating new namespace failed: Operation not permitted\n");
    EXPECT_FALSE(Sandbox::here().is_off());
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


// What a confined process may do to the kernel and the host, tried by a probe program under
// confined_argv's own list. Rows with a control give something else outside.
TEST_F(SandboxTest, PrivilegesAndSharedStateAreRefused) {
    REQUIRE_BWRAP();
    const std::string probe = ORVIK_SANDBOX_PROBE;
    // A SysV segment and a user key made outside.
    const int segment = ::shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
    ASSERT_GE(segment, 0);
    void* at = ::shmat(segment, nullptr, 0);
    std::strcpy(static_cast<char*>(at), "SHM-CANARY");
    const std::string key_name = "orvik-canary-" + std::to_string(::getpid());
    const long key = ::syscall(SYS_add_key, "user", key_name.c_str(), "KEY-CANARY", 10, KEY_SPEC_USER_KEYRING);
    struct Row {
        std::vector<std::string> args;
        std::string inside;
        std::string outside;  // empty: not tried outside
    } rows[] = {
        {{"caps"}, "0000000000000000\n", ""},
        {{"umount", "/tmp"}, "refused EPERM\n", ""},
        {{"remount", project_.string()}, "refused EPERM\n", ""},
        {{"write", "/proc/sys/kernel/core_pattern"}, "refused EROFS\n", ""},
        {{"shm", std::to_string(segment)}, "refused EINVAL\n", "SHM-CANARY\n"},
        {{"key", std::to_string(key)}, "refused EPERM\n", "KEY-CANARY\n"},
        {{"find", "/proc/keys", key_name}, "absent\n", "found\n"},
        {{"unix"}, "refused EPERM\n", "allowed\n"},
        {{"socketpair"}, "allowed\n", "allowed\n"},
        {{"unshare-user"}, "refused EPERM\n", ""},
        {{"clone-user"}, "refused EPERM\n", ""},
        {{"clone3"}, "refused ENOSYS\n", "allowed\n"},
        {{"ptrace"}, "refused EPERM\n", ""},
        // The filter's descriptor went to bwrap alone.
        {{"fd", std::to_string(kFilterDescriptor)}, "refused EBADF\n", ""},
    };
    for (const auto& row : rows) {
        if ((row.args[0] == "key" || row.args[0] == "find") && key < 0) continue;  // no keyring here
        std::vector<std::string> argv = {probe};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        auto ran = run_confined(argv, {project_, project_, env_}, {.cwd = project_, .env = env_, .timeout = 30s});
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(ran->stdout_data, row.inside) << row.args[0] << ": " << ran->stderr_data;
        if (!row.outside.empty()) {
            EXPECT_EQ(run(argv, project_, env_).out, row.outside) << row.args[0];
        }
    }
    if (::geteuid() == 0) {
        // Without CAP_DAC_OVERRIDE, root reads another uid's file only as its modes allow.
        const auto theirs = dir_.write("home/work/proj/theirs.txt", "THEIRS\n");
        ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
        fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(bash("cat theirs.txt", project_, false).out, "THEIRS\n");
        const auto inside = bash("cat theirs.txt", project_, true);
        EXPECT_EQ(inside.out, "");
        EXPECT_NE(inside.err.find("Permission denied"), std::string::npos) << inside.err;
    }
    ::shmdt(at);
    ::shmctl(segment, IPC_RMID, nullptr);
    if (key >= 0) ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, key);
}

// The private folders are bounded, and a command that runs out of memory says which limit it met.
TEST_F(SandboxTest, BoundsAreNamed) {
    REQUIRE_BWRAP();
    const auto sizes = bash("df -B1 --output=size /tmp /run | tail -n +2 | tr -d ' '", project_, true);
    EXPECT_EQ(sizes.out, std::to_string(kTmpBytes + kTmpdirBytes) + "\n" + std::to_string(kRunBytes) + "\n");
    configure_sandbox({.data_limit_bytes = 64 * kMiB});
    auto ran = run_confined({"uniq", "/dev/zero"}, {project_, project_, env_}, {.cwd = project_, .env = env_, .timeout = 60s});
    configure_sandbox({});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_FALSE(ran->timed_out);
    EXPECT_NE(ran->exit_code, 0);
    EXPECT_NE(ran->stderr_data.find("ran out of memory: a confined command may take 64 MiB of data"), std::string::npos)
        << ran->stderr_data;
    auto limit = run_confined({ORVIK_SANDBOX_PROBE, "data"}, {project_, project_, env_}, {.cwd = project_, .env = env_});
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->stdout_data, std::to_string(default_data_limit()) + "\n");
}

// A $TMPDIR under /tmp (pam_tmpdir's) exists inside, so sort can spill to it.
TEST_F(SandboxTest, SortSpillsIntoATmpdirUnderTmp) {
    REQUIRE_BWRAP();
    const fs::path tmpdir = "/tmp/orvik-sandbox-tmpdir-" + std::to_string(::getpid()) + "/user/0";
    fs::create_directories(tmpdir);
    {
        std::ofstream big(project_ / "big.txt");
        for (int i = 0; i < 40000; ++i) big << (i * 7919) % 40000 << "\n";
    }
    env_["TMPDIR"] = tmpdir.string();
    const auto outside = bash("sort -S 64K big.txt | md5sum", project_, false);
    const auto inside = bash("sort -S 64K big.txt | md5sum", project_, true);
    std::error_code ec;
    fs::remove_all(tmpdir.parent_path().parent_path(), ec);
    EXPECT_EQ(inside.exit_code, 0) << inside.err;
    EXPECT_EQ(inside.out, outside.out);
}

// A person's home laid out as people's homes are: links in ~/.local/bin, rustup's links, git's
// XDG folder with its credential store, a --config file outside the home, toolchain credential
// files, a project with a PATH folder of its own and a sub-agent's worktree.
class SandboxLayoutTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        const auto program = [&](const std::string& path, const std::string& says) {
            const auto file = dir_.write(path, "#!/bin/sh\necho " + says + "\n");
            fs::permissions(file, fs::perms::owner_all);
        };
        program("home/tool.sh", "tool ran");
        dir_.write("home/notes.txt", "HOME-FILE-SECRET\n");
        fs::create_directories(home_ / ".local/bin");
        fs::create_symlink(home_ / "tool.sh", home_ / ".local/bin/tool");
        program("home/.cargo/bin/rustup", "rustup ran");
        fs::create_symlink("rustup", home_ / ".cargo/bin/cargo");
        // Into a tool's tree: all of ~/.cargo comes with it.
        fs::create_symlink(home_ / ".cargo/bin/rustup", home_ / ".local/bin/rustc");
        dir_.write("home/.cargo/credentials.toml", "CARGO-SECRET\n");
        dir_.write("home/.cargo/credentials", "CARGO-OLD-SECRET\n");
        dir_.write("home/.npmrc", "//registry.invalid/:_authToken=NPM-SECRET\n");
        dir_.write("home/.config/git/config", "[alias]\n\txst = status --short\n");
        dir_.write("home/.config/git/credentials", "https://u:XDG-GIT-SECRET@example.invalid\n");
        dir_.write("home/.config/git/other", "XDG-OTHER-SECRET\n");
        config_file_ = dir_.write("elsewhere/orvik.toml", "api_key = \"CONFIG-FILE-SECRET\"\n");
        fs::create_directories(project_ / "node_modules/.bin");
        fs::create_symlink(home_ / "notes.txt", project_ / "node_modules/.bin/notes");
        git(project_, {"worktree", "add", "-q", "--detach", (project_ / ".worktrees/subagents/a1").string()});
        env_["PATH"] = (project_ / "node_modules/.bin").string() + ":" + (home_ / ".local/bin").string() + ":" +
                       (home_ / ".cargo/bin").string() + ":/usr/local/bin:/usr/bin:/bin";
        env_["XDG_CONFIG_HOME"] = (home_ / ".config").string();
        places::set_config_file(config_file_);
    }
    void TearDown() override { places::set_config_file("/nonexistent/orvik-test-config.toml"); }

    fs::path config_file_;
};

TEST_F(SandboxLayoutTest, CanariesStayOutWhilePathProgramsRun) {
    REQUIRE_BWRAP();
    const auto worktree = project_ / ".worktrees/subagents/a1";
    const struct {
        std::string command;
        fs::path where;
        std::string secret;
    } cases[] = {
        {"cat ~/notes.txt; cat \"$(command -v notes)\"", project_, "HOME-FILE-SECRET"},
        {"cat ~/.cargo/credentials.toml ~/.cargo/credentials", project_, "CARGO"},
        {"cat ~/.npmrc", project_, "NPM-SECRET"},
        {"cat ~/.config/git/credentials ~/.config/git/other", project_, "XDG"},
        {"cat '" + config_file_.string() + "'", project_, "CONFIG-FILE-SECRET"},
        {"cat ../../../.orvik/memory/note.md; grep -rn SECRET ../../.. 2>/dev/null", worktree, "MEMORY-SECRET"},
        {"grep -rn SECRET ~ /tmp 2>/dev/null", project_, "SECRET"},
    };
    for (const auto& c : cases) {
        const auto ran = bash(c.command, c.where, true);
        EXPECT_EQ(ran.out.find(c.secret), std::string::npos) << c.command << "\n" << ran.out;
        EXPECT_EQ(ran.err.find(c.secret), std::string::npos) << c.command;
    }
    // The fixture holds what it should: outside, the same reads reach them.
    EXPECT_NE(bash("cat \"$(command -v notes)\"", project_, false).out.find("HOME-FILE-SECRET"), std::string::npos);
    EXPECT_EQ(bash("tool; cargo; rustc; git xst", project_, true).out,
              "tool ran\nrustup ran\nrustup ran\n M a.txt\n?? .worktrees/\n?? node_modules/\n");
    EXPECT_EQ(bash("git status --short", worktree, true).out, bash("git status --short", worktree, false).out);
}

// A project that is the home: the PATH folders under it are there, its dot files and its
// repository's git folder are not.
TEST_F(SandboxLayoutTest, AProjectThatIsTheHome) {
    REQUIRE_BWRAP();
    git(home_, {"init", "-q"});
    git(home_, {"add", ".npmrc"});
    const auto ran = bash("tool; cargo; cat .npmrc .ssh/id_ed25519; git --git-dir .git show :.npmrc", home_, true);
    EXPECT_EQ(ran.out, "tool ran\nrustup ran\n");
    EXPECT_EQ(ran.out.find("SECRET"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err.find("SECRET"), std::string::npos) << ran.err;
}

TEST(SandboxHiddenPlaces, EveryOrvikFolderButTheOnesHoldingTheCommand) {
    const auto places = hidden_places({.homes = {"/h"},
                                       .orvik_dirs = {"/h/.config/orvik", "/etc/orvik.toml"},
                                       .xdg_config_home = "/x",
                                       .project_root = "/m/.worktrees/subagents/a1",
                                       .cwd = "/m/.worktrees/subagents/a1/src",
                                       .git_folders = {"/m/.worktrees/subagents/a1", "/m/.git/worktrees/a1", "/m/.git"}})
                            .last;
    const auto has = [&](std::string_view place) { return std::find(places.begin(), places.end(), place) != places.end(); };
    for (const char* place : {"/m/.orvik", "/m/.worktrees/subagents/a1/.orvik", "/m/.worktrees/subagents/a1/src/.orvik",
                              "/.orvik", "/etc/orvik.toml", "/h/.config/orvik", "/h/.cargo/credentials.toml",
                              "/h/.cargo/credentials", "/h/.npmrc", "/h/.pypirc", "/h/.docker/config.json",
                              "/h/.git-credentials", "/h/.config/git/credentials", "/x/git/credentials", "/etc/shadow"})
        EXPECT_TRUE(has(place)) << place;
    const auto inside = hidden_places({.project_root = "/p/.orvik/w", .cwd = "/p/.orvik/w"}).last;
    EXPECT_EQ(std::find(inside.begin(), inside.end(), "/p/.orvik"), inside.end()) << "it would hide the project";
}

// A project that is the home: its dot entries come from one listing and are laid before the PATH
// folders; what is hidden wherever it lies (a credential file, the --config file) only last.
TEST(SandboxHiddenPlaces, AHomeThatIsTheProjectIsListedOnce) {
    test::TempDir dir;
    const std::string home = dir.path().string();
    dir.write(".ssh/id_ed25519", "key\n");
    dir.write(".npmrc", "token\n");
    dir.write(".orvik.toml", "api_key = \"x\"\n");
    dir.write("notes.txt", "notes\n");
    const auto hidden = hidden_places(
        {.homes = {home}, .orvik_dirs = {home + "/.orvik.toml"}, .project_root = home, .cwd = home});
    const auto count = [](const std::vector<std::string>& places, const std::string& place) {
        return std::count(places.begin(), places.end(), place);
    };
    const struct {
        std::string place;
        int early, last;
    } cases[] = {
        {home + "/.ssh", 1, 0},
        {home + "/.npmrc", 0, 1},
        {home + "/.orvik.toml", 0, 1},
        {home + "/notes.txt", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count(hidden.home_dot_entries, c.place), c.early) << c.place;
        EXPECT_EQ(count(hidden.last, c.place), c.last) << c.place;
    }
}

TEST(SandboxDoor, OnlyAPermanentCauseTurnsTheSandboxOff) {
    const struct {
        std::string_view cause;
        bool permanent;
    } causes[] = {
        {"bwrap not found in PATH", true},
        {"bwrap: No permissions to create new namespace, likely because the kernel does not allow it", true},
        {"bwrap: Creating new namespace failed: Operation not permitted", true},
        {"bwrap: Creating new namespace failed: Invalid argument", true},
        {"bwrap: setting up uid map: Permission denied", true},
        {"bwrap: Can't mount proc on /newroot/proc: Operation not permitted", true},
        {"bwrap: Unknown option --size", true},
        {"bwrap: Creating new namespace failed: No space left on device", false},
        {"bwrap: Creating new namespace failed: Resource temporarily unavailable", false},
        {"bwrap: Can't mount tmpfs on /newroot/tmp: Cannot allocate memory", false},
        {"bwrap: execvp nothing: No such file or directory", false},
        {"bwrap cannot start here (it did not finish)", false},
    };
    for (const auto& c : causes) EXPECT_EQ(is_permanent_cause(c.cause), c.permanent) << c.cause;
}

// A bwrap that cannot set up: for a passing cause the command does not run and the next one tries
// again; for a permanent one it runs unconfined, saying so, and the sandbox stays off.
TEST(SandboxDoor, AFailedSetUpEitherEndsTheCommandOrRunsItUnconfinedOnce) {
    test::TempDir dir;
    const struct {
        std::string line;
        bool permanent;
    } cases[] = {
        {"bwrap: Creating new namespace failed: No space left on device", false},
        {"bwrap: setting up uid map: Permission denied", true},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(dir.path() / "ran", ec);
        fs::remove(dir.path() / "starts", ec);
        const auto fake = dir.write("bwrap", "#!/bin/sh\necho x >> '" + (dir.path() / "starts").string() + "'\necho '" +
                                                 c.line + "' >&2\nexit 1\n");
        fs::permissions(fake, fs::perms::owner_all);
        Sandbox sandbox(fake.string());
        const std::vector<std::string> touch = {"touch", (dir.path() / "ran").string()};
        const SandboxSite site{dir.path(), dir.path(), platform::current_env()};
        const auto starts = [&] {
            std::ifstream file(dir.path() / "starts");
            return std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n');
        };
        auto first = sandbox.run(touch, site, {.cwd = dir.path()});
        auto second = sandbox.run(touch, site, {.cwd = dir.path()});
        if (c.permanent) {
            ASSERT_TRUE(first) << first.error().message;
            EXPECT_TRUE(fs::exists(dir.path() / "ran"));
            EXPECT_NE(first->stderr_data.find("orvik: no sandbox (bwrap cannot start here (" + c.line +
                                              ")): this command ran unconfined"),
                      std::string::npos)
                << first->stderr_data;
            ASSERT_TRUE(second);
            EXPECT_NE(second->stderr_data.find("ran unconfined"), std::string::npos);
            EXPECT_TRUE(sandbox.is_off());
            EXPECT_EQ(starts(), 2) << "the start and its check; then no more";
        } else {
            ASSERT_FALSE(first);
            EXPECT_NE(first.error().message.find("No space left on device"), std::string::npos);
            EXPECT_NE(first.error().message.find("did not run"), std::string::npos);
            EXPECT_FALSE(fs::exists(dir.path() / "ran")) << "it ran unconfined";
            EXPECT_FALSE(second);
            EXPECT_EQ(starts(), 4) << "each command tries again";
            EXPECT_FALSE(sandbox.is_off());
        }
    }
}

}  // namespace
}  // namespace orvik::sandbox
