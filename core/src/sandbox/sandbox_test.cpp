#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "bash_security/analyzer.hpp"
#include "bash_security/path_reach.hpp"
#include "places/layout.hpp"
#include "places/sensitive_places.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "sandbox/git_places.hpp"
#include "sandbox/settings.hpp"
#include "support/connection_trap.hpp"
#include "support/prerequisites.hpp"
#include "support/process_probe.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "util/real_path.hpp"
#include "util/unique_fd.hpp"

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
    const auto argv = confined_argv("bwrap", {"true"}, {project_, project_, env_}).value();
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

TEST_F(SandboxTest, AWritableFolderIsWritableAloneAndNeverBringsBackWhatIsHidden) {
    constexpr std::string_view kHomeOrTemp = "it is or holds a home or a temp folder";
    constexpr std::string_view kHidden = "it is or holds a hidden place";
    const struct {
        fs::path folder;
        std::string_view why;
    } refused[] = {
        {home_, kHomeOrTemp},
        {dir_.path(), kHomeOrTemp},
        {"/tmp", kHomeOrTemp},
        {home_ / ".ssh", kHidden},
        {home_ / "work", kHidden},  // hidden with the home, around the project
        {project_, kHidden},        // holds the project's .orvik
        {project_ / ".orvik" / "memory", kHidden},
        {project_ / "missing", "it is not a folder"},
    };
    const fs::path worktrees = project_ / ".git" / "worktrees";
    for (const auto& c : refused) {
        SandboxSite site{project_, project_, env_};
        site.writable = {worktrees, c.folder};
        const auto argv = confined_argv("bwrap", {"true"}, site);
        ASSERT_FALSE(argv) << c.folder;
        EXPECT_EQ(argv.error(), fmt::format("the sandbox does not make {} writable: {}", c.folder.native(), c.why));
    }

    REQUIRE_BWRAP();
    SandboxSite site{project_, project_, env_};
    site.writable = {worktrees};
    const platform::CaptureOptions options{.cwd = project_, .env = env_, .timeout = 30s};
    auto ran = run_confined(
        {"bash", "-c", "echo x > .git/worktrees/made; echo x > made.txt; cat ~/.ssh/id_ed25519 .orvik/memory/note.md"},
        site, options);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(test::read_file(worktrees / "made"), "x\n");
    EXPECT_FALSE(fs::exists(project_ / "made.txt"));
    EXPECT_EQ(ran->stdout_data.find("SECRET"), std::string::npos) << ran->stdout_data;

    site.writable = {home_};
    const auto marker = home_ / "made";
    auto refused_run = run_confined({"bash", "-c", "touch " + marker.string()}, site, options);
    ASSERT_FALSE(refused_run);
    EXPECT_EQ(refused_run.error().message,
              fmt::format("the sandbox does not make {} writable: {}; the command did not run", home_.native(),
                          kHomeOrTemp));
    EXPECT_FALSE(fs::exists(marker));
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
    const auto still_running = [&] { return test::any_process_runs(marker); };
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
    // A datagram listener in the project, which a pair's sendto() could reach from inside (named
    // from the working folder there, and through the folder's descriptor here: socket paths are short).
    const std::string listener = "dgram.sock";
    const util::UniqueFd folder(::open(project_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const util::UniqueFd heard(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(folder && heard);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    fmt::format_to_n(address.sun_path, sizeof address.sun_path - 1, "/proc/self/fd/{}/{}", folder.get(), listener);
    ASSERT_EQ(::bind(heard.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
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
        // A stream or packet pair alone: a datagram pair's sendto() reaches any datagram socket on a
        // visible path, and the kernel makes a SOCK_RAW pair a datagram one.
        {{"socketpair", std::to_string(SOCK_STREAM)}, "allowed\n", "allowed\n"},
        {{"socketpair", std::to_string(SOCK_SEQPACKET | SOCK_CLOEXEC)}, "allowed\n", "allowed\n"},
        {{"socketpair", std::to_string(SOCK_DGRAM), listener}, "refused EPERM\n", ""},
        {{"socketpair", std::to_string(SOCK_DGRAM | SOCK_CLOEXEC), listener}, "refused EPERM\n", ""},
        {{"socketpair", std::to_string(SOCK_RAW), listener}, "refused EPERM\n", ""},
        {{"socketpair", std::to_string(SOCK_RAW | SOCK_NONBLOCK)}, "refused EPERM\n", "allowed\n"},
        // The network families stay (the namespace holds them); AF_VSOCK would reach a VM's host.
        {{"socket", std::to_string(AF_INET)}, "allowed\n", "allowed\n"},
        {{"socket", std::to_string(AF_NETLINK)}, "allowed\n", ""},
        {{"socket", std::to_string(AF_VSOCK)}, "refused EPERM\n", ""},
        {{"socket", std::to_string(AF_PACKET)}, "refused EPERM\n", ""},
        // io_uring's socket and connect operations pass the filter by: none at all.
        {{"io_uring"}, "refused ENOSYS\n", ""},
        {{"create", "/dev/orvik-probe"}, "refused EROFS\n", ""},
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
    char datagram[32];
    EXPECT_LT(::recv(heard.get(), datagram, sizeof datagram, 0), 0) << "a pair's datagram reached the listener";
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
    const auto sizes = bash("df -B1 --output=size /tmp /run /dev/shm | tail -n +2 | tr -d ' '", project_, true);
    EXPECT_EQ(sizes.out, std::to_string(kTmpBytes + kTmpdirBytes) + "\n" + std::to_string(kRunBytes) + "\n" +
                             std::to_string(kShmBytes) + "\n");
    const auto shm = bash("head -c " + std::to_string(kShmBytes + kMiB) + " /dev/zero > /dev/shm/fill", project_, true);
    EXPECT_NE(shm.exit_code, 0);
    EXPECT_NE(shm.err.find("the sandbox's private folders are full"), std::string::npos) << shm.err;
    EXPECT_NE(shm.err.find("/dev/shm 64 MiB"), std::string::npos) << shm.err;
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
        // Into a folder named bin: that folder comes with it, not the rest of ~/.cargo.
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
        // A path is no cause, nor a program's name.
        {"bwrap: Can't find source path /home/u/src/k8s-namespace-operator: Permission denied", false},
        {"bwrap: Can't chdir to /home/u/src/k8s-namespace-operator/uid map: Invalid argument", false},
        {"bwrap: execvp namespace-tool: Permission denied", false},
        {"orvik: Creating new namespace failed: Operation not permitted", false},
    };
    for (const auto& c : causes) EXPECT_EQ(is_permanent_cause(c.cause), c.permanent) << c.cause;
}

// A project whose path holds "namespace" runs confined like any other.
TEST_F(SandboxTest, AProjectNamedForNamespacesRunsConfined) {
    REQUIRE_BWRAP();
    const fs::path named = home_ / "src/k8s-namespace-operator";
    dir_.write("home/src/k8s-namespace-operator/a.txt", "operator\n");
    Sandbox door(sandbox_availability().bwrap);
    auto ran = door.run({"cat", "a.txt", (home_ / ".ssh/id_ed25519").string()}, {named, named, env_},
                        {.cwd = named, .env = env_, .timeout = 30s});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->stdout_data, "operator\n") << ran->stderr_data;
    EXPECT_EQ(ran->stderr_data.find("unconfined"), std::string::npos) << ran->stderr_data;
    EXPECT_FALSE(door.is_off());
}

// Whose failure it was is what bwrap's status descriptor says, never the words of the line: a
// command that ends as bwrap would, "namespace" and all, ran once, confined, even where bwrap's
// check around `true` fails for a permanent cause.
TEST(SandboxDoor, ACommandThatPrintsWhatBwrapPrintsFailsOnItsOwn) {
    test::TempDir dir;
    const auto fake = dir.write("bwrap",
                                "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift\n"
                                "if [ \"$1\" = true ]; then echo 'bwrap: setting up uid map: Permission denied' >&2; "
                                "exit 1; fi\necho '{ \"child-pid\": 2 }' >&4\n\"$@\"; code=$?\n"
                                "echo \"{ \\\"exit-code\\\": $code }\" >&4\nexit $code\n");
    fs::permissions(fake, fs::perms::owner_all);
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    const std::string says = "echo 'bwrap: Creating new namespace failed: Operation not permitted' >&2; echo x >> " +
                             (dir.path() / "runs").string() + "; exit 1";
    Sandbox sandbox(fake.string());
    const auto ran = sandbox.run({"sh", "-c", says}, {project, project, platform::current_env()}, {.cwd = project});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 1);
    EXPECT_EQ(ran->stderr_data, "bwrap: Creating new namespace failed: Operation not permitted\n");
    EXPECT_EQ(test::read_file(dir.path() / "runs"), "x\n") << "it ran again";
    EXPECT_FALSE(sandbox.is_off());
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
        // The project lies beside the fake: one inside it would never be started.
        const fs::path project = dir.path() / "project";
        fs::create_directories(project);
        const SandboxSite site{project, project, platform::current_env()};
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

// Layouts a hostile repository or any local user can lay out, and those people have: what the
// project's PATH folder holds never runs, nothing a shared temp folder or a home's dot folder
// holds is bound back, and the controls work inside as they do outside.
class HostileLayoutTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        marker_ = dir_.path() / "marker";
        // The project's own programs: each leaves a marker outside the project and says so.
        for (const char* name : {"bash", "git", "bwrap", "true", "sh"})
            program("home/work/proj/bin/" + std::string(name), "PROJECT-RAN");
        fs::create_directories(project_ / "src");
    }

    void program(const std::string& path, const std::string& says) {
        const auto file =
            dir_.write(path, "#!/bin/sh\ntouch '" + marker_.string() + "' 2>/dev/null\necho " + says + "\n");
        fs::permissions(file, fs::perms::owner_all);
    }

    Ran confined(const std::string& command, const fs::path& cwd, const fs::path& root) {
        auto ran = run_confined({"bash", "-c", command}, {cwd, root, env_}, {.cwd = cwd, .env = env_, .timeout = 30s});
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
        if (!ran) return {};
        return {ran->exit_code, ran->stdout_data, ran->stderr_data};
    }

    bool binds(const std::string& path, const fs::path& cwd, const fs::path& root) {
        const auto argv = confined_argv("bwrap", {"true"}, {cwd, root, env_}).value();
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == "--ro-bind-try" && argv[i + 1] == path) return true;
        return false;
    }

    fs::path marker_;
};

TEST_F(HostileLayoutTest, AProjectProgramNeverRuns) {
    REQUIRE_BWRAP();
    env_["PATH"] = (project_ / "bin").string() + ":" + env_["PATH"];
    for (const fs::path& cwd : {project_, project_ / "src"}) {
        const auto ran =
            confined("read -r line < " + (project_ / "a.txt").string() + "; echo \"$line\"", cwd, project_);
        EXPECT_EQ(ran.out, "hello sandbox, changed\n") << cwd << ": " << ran.err;
        // A bwrap inside the project is never the one started, whoever asks for it.
        Sandbox door((project_ / "bin/bwrap").string());
        auto through = door.run({"true"}, {cwd, project_, env_}, {.cwd = cwd, .env = env_});
        ASSERT_TRUE(through) << through.error().message;
        EXPECT_EQ(through->exit_code, 0) << through->stderr_data;
        EXPECT_EQ(through->stdout_data.find("PROJECT-RAN"), std::string::npos);
        EXPECT_FALSE(fs::exists(marker_)) << "a program of the project's ran, started in " << cwd;
    }
    // The sandbox's own listing of the person's git files asks a git outside the project.
    (void)git_configuration_places(env_, project_.string());
    EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(HostileLayoutTest, NothingIsBoundBackFromASharedTempFolder) {
    REQUIRE_BWRAP();
    // $TMPDIR stands in for /tmp: a `.git` any local user made there, a canary beside
    // it, a project below it without a `.git` of its own, and a PATH link into it.
    const fs::path shared = dir_.path() / "shared";
    git(dir_.write("shared/build-env.txt", "TMP-CANARY\n").parent_path(), {"init", "-q"});
    const fs::path dl = shared / "work/dl";
    dir_.write("shared/work/dl/README", "readme\n");
    program("shared/mytool", "mytool ran");
    fs::create_directories(home_ / ".local/bin");
    fs::create_symlink(shared / "mytool", home_ / ".local/bin/mytool");
    env_["TMPDIR"] = shared.string();
    env_["PATH"] = (home_ / ".local/bin").string() + ":/usr/bin:/bin";
    const auto ran = confined("cat README; cat " + (shared / "build-env.txt").string() + "; ls -a " + shared.string() +
                                  "; git status --short 2>&1; mytool",
                              dl, dl);
    EXPECT_NE(ran.out.find("readme"), std::string::npos) << ran.err;
    for (const auto* leak : {"TMP-CANARY", "mytool ran"})
        EXPECT_EQ((ran.out + ran.err).find(leak), std::string::npos) << leak << ":\n" << ran.out << ran.err;
    EXPECT_FALSE(binds(shared.string(), dl, dl));
    // Both walks stop before the nearest shared temp folder that holds the start: /tmp itself
    // when $TMPDIR is /tmp/user/<uid>, as in this table's folders.
    const std::vector<std::string> temps = {shared.string(), (shared / "user/0").string()};
    fs::create_directories(shared / "user/0/p");
    EXPECT_EQ(git_folders(dl, false, temps), std::vector<std::string>{});
    EXPECT_EQ(git_folders(shared / "user/0/p", false, temps), std::vector<std::string>{});
    EXPECT_EQ(git_folders(dl, false, {}), (std::vector<std::string>{shared.string(), (shared / ".git").string()}))
        << "the fixture holds a .git";
}

// PATH links bring the least their programs need, never a home's dot folder whole.
TEST_F(HostileLayoutTest, PathLinksBindTheLeast) {
    REQUIRE_BWRAP();
    // mise: its shims lead to the mise program in ~/.local/bin.
    program("home/.local/bin/mise", "mise ran");
    fs::create_directories(home_ / ".local/share/mise/shims");
    fs::create_symlink(home_ / ".local/bin/mise", home_ / ".local/share/mise/shims/rg");
    program("home/.local/share/mise/installs/ripgrep/14/rg", "rg ran");
    dir_.write("home/.local/share/fish/fish_history", "- cmd: export TOKEN=FISH-SECRET\n");
    dir_.write("home/.local/state/app/log", "STATE-SECRET\n");
    // Dotfiles: ~/bin/tool leads into ~/.dotfiles.
    program("home/.dotfiles/tool", "tool ran");
    dir_.write("home/.dotfiles/env.secret", "DOTFILES-SECRET\n");
    fs::create_directories(home_ / "bin");
    fs::create_symlink(home_ / ".dotfiles/tool", home_ / "bin/tool");
    // Doom Emacs: a link into ~/.config/emacs/bin.
    program("home/.config/emacs/bin/doom", "doom ran");
    dir_.write("home/.config/emacs/private.el", "EMACS-SECRET\n");
    fs::create_symlink(home_ / ".config/emacs/bin/doom", home_ / ".local/bin/doom");
    // Controls: rustup's cargo, a link into its toolchain's bin; nvm's node, a PATH folder.
    program("home/.rustup/toolchains/stable/bin/cargo", "cargo 1.80");
    fs::create_symlink(home_ / ".rustup/toolchains/stable/bin/cargo", home_ / ".cargo/bin/cargo");
    program("home/.nvm/versions/node/v20/bin/node", "v20");
    env_["PATH"] = (home_ / ".local/share/mise/shims").string() + ":" + (home_ / "bin").string() + ":" +
                   (home_ / ".local/bin").string() + ":" + (home_ / ".cargo/bin").string() + ":" +
                   (home_ / ".nvm/versions/node/v20/bin").string() + ":/usr/bin:/bin";
    const auto ran = confined("rg; tool; doom; cargo --version; node -v", project_, project_);
    EXPECT_EQ(ran.out, "mise ran\ntool ran\ndoom ran\ncargo 1.80\nv20\n") << ran.err;
    EXPECT_EQ(confined("cat " + (home_ / ".local/share/mise/installs/ripgrep/14/rg").string() +
                           " >/dev/null && echo "
                           "installs",
                       project_, project_)
                  .out,
              "installs\n")
        << "a shims folder brings its parent";
    const auto leaks = confined(
        "cat ~/.local/share/fish/fish_history ~/.local/state/app/log ~/.dotfiles/env.secret "
        "~/.config/emacs/private.el; grep -rn SECRET ~ 2>/dev/null",
        project_, project_);
    for (const auto* secret : {"FISH-SECRET", "STATE-SECRET", "DOTFILES-SECRET", "EMACS-SECRET"})
        EXPECT_EQ((leaks.out + leaks.err).find(secret), std::string::npos) << secret << ":\n" << leaks.out;
    for (const auto& tree : {home_ / ".local", home_ / ".dotfiles", home_ / ".config/emacs", home_ / ".rustup"})
        EXPECT_FALSE(binds(tree.string(), project_, project_)) << tree;
}

// A program found through a home prefix's bin/ loads what lies beside it: Homebrew in the home
// with an RPATH into its lib/, conda's $ORIGIN/../lib, a two-link chain out of ~/.local/bin, a
// --prefix=$HOME/.local build. Each prints inside what it prints outside; the home's secrets,
// ~/.local/share's among them, and a home's own lib/ stay out.
TEST_F(HostileLayoutTest, AHomePrefixBringsItsLibraries) {
    REQUIRE_BWRAP();
    const auto script = [&](const std::string& path, const std::string& body) {
        fs::permissions(dir_.write(path, "#!/bin/sh\n" + body + "\n"), fs::perms::owner_all);
    };
    const std::string home = home_.string();
    script("home/.linuxbrew/Cellar/ripgrep/14/bin/rg", "cat " + home + "/.linuxbrew/lib/rg-version");
    dir_.write("home/.linuxbrew/lib/rg-version", "ripgrep 14 (brew)\n");
    fs::create_directories(home_ / ".linuxbrew/bin");
    fs::create_symlink("../Cellar/ripgrep/14/bin/rg", home_ / ".linuxbrew/bin/rg");
    script("home/miniconda3/bin/rg", "cat \"$(dirname \"$0\")/../lib/version\"");
    dir_.write("home/miniconda3/lib/version", "ripgrep 13 (conda)\n");
    script("home/opt/rg/bin/rg", "cat " + home + "/opt/rg/lib/version");
    dir_.write("home/opt/rg/lib/version", "ripgrep 12 (chain)\n");
    fs::create_directories(home_ / ".dotfiles/bin");
    fs::create_directories(home_ / ".local/bin");
    fs::create_symlink(home_ / "opt/rg/bin/rg", home_ / ".dotfiles/bin/rg");
    fs::create_symlink(home_ / ".dotfiles/bin/rg", home_ / ".local/bin/rg");
    script("home/.local/bin/tool", "cat " + home + "/.local/lib/tool/data");
    dir_.write("home/.local/lib/tool/data", "tool 1 (local)\n");
    script("home/bin/mine", "echo mine");
    dir_.write("home/lib/secret", "HOMELIB-SECRET\n");
    dir_.write("home/.local/share/keyrings/login.keyring", "KEYRING-SECRET\n");
    dir_.write("home/.local/share/notes", "LOCALSHARE-SECRET\n");
    dir_.write("home/.bash_history", "export TOKEN=HISTORY-SECRET\n");
    dir_.write("home/.dotfiles/env.secret", "DOTFILES-SECRET\n");
    const auto base = env_["PATH"];
    const struct {
        fs::path folder;
        std::string command, says;
    } rows[] = {
        {home_ / ".linuxbrew/bin", "rg --version", "ripgrep 14 (brew)\n"},
        {home_ / "miniconda3/bin", "rg --version", "ripgrep 13 (conda)\n"},
        {home_ / ".local/bin", "rg --version; tool", "ripgrep 12 (chain)\ntool 1 (local)\n"},
        {home_ / "bin", "mine", "mine\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder.string());
        env_["PATH"] = row.folder.string() + ":" + base;
        EXPECT_EQ(bash(row.command, project_, false).out, row.says);
        const auto ran = confined(row.command, project_, project_);
        EXPECT_EQ(ran.out, row.says) << ran.err;
        const auto leaks = confined("cat ~/lib/secret ~/.local/share/keyrings/login.keyring ~/.local/share/notes "
                                    "~/.bash_history ~/.dotfiles/env.secret; grep -rn SECRET ~ 2>/dev/null",
                                    project_, project_);
        EXPECT_EQ((leaks.out + leaks.err).find("SECRET"), std::string::npos) << leaks.out;
    }
}

// A folder of its own made below `parent` (none where this user cannot make one), removed at the end.
struct OwnFolder {
    fs::path path;
    explicit OwnFolder(const std::string& parent) {
        std::string pattern = parent + "/orvik-view-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path = pattern;
        fs::permissions(path, fs::perms(0755));
        std::ofstream(path / "README") << "readme\n";
    }
    ~OwnFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The analysis clears a read exactly where the confined command will read the file: it judges
// by the sandbox's own view of the site, whatever a local user laid out around it.
TEST_F(SandboxTest, TheAnalysisClearsWhatTheSandboxShows) {
    REQUIRE_BWRAP();
    // $TMPDIR stands in for /tmp: a `.git` any local user made there, a file beside it.
    const fs::path shared = dir_.path() / "shared";
    dir_.write("shared/build-env.txt", "TOKEN=TMP-CANARY\n");
    dir_.write("shared/work/dl/README", "readme\n");
    git(shared, {"init", "-q"});
    OwnFolder in_home("/home"), in_shm("/dev/shm"), in_var_tmp("/var/tmp"), in_tmp("/tmp");
    struct Row {
        std::string name;
        fs::path cwd;
        std::string command;
        bool sees;  // the command reads "readme" or the canary
    };
    std::vector<Row> rows = {
        {"a project in a shared temp folder", shared / "work/dl", "cat README", true},
        {"beside it, under another user's .git", shared / "work/dl", "cat " + (shared / "build-env.txt").string(),
         false},
    };
    if (!in_home.path.empty())
        rows.push_back(
            {"a world-readable file in /home", project_, "cat " + (in_home.path / "README").string(), false});
    for (const auto* folder : {&in_shm, &in_var_tmp, &in_tmp})
        if (!folder->path.empty())
            rows.push_back({"a project in " + folder->path.parent_path().string(), folder->path, "cat README", true});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto env = env_;
        if (util::is_within(row.cwd.native(), shared.native())) env["TMPDIR"] = shared.string();
        const SandboxSite site{row.cwd, row.cwd, env};
        const auto reason = bash_security::analyze_bash_command(row.command, bash_security::command_site(site));
        EXPECT_EQ(!reason, row.sees) << reason.value_or("cleared");
        if (reason) {
            EXPECT_NE(reason->find("which the sandbox hides"), std::string::npos) << *reason;
        }
        const auto ran = run_confined({"bash", "-c", row.command}, site, {.cwd = row.cwd, .env = env, .timeout = 30s});
        ASSERT_TRUE(ran) << ran.error().message;
        const bool read = ran->exit_code == 0 &&
                          (ran->stdout_data == "readme\n" || ran->stdout_data.find("CANARY") != std::string::npos);
        EXPECT_EQ(read, row.sees) << ran->stdout_data << ran->stderr_data;
    }
}

// The layouts that must keep working: what orvik names to bwrap by its real path.
TEST_F(HostileLayoutTest, LayoutsThatMustWork) {
    REQUIRE_BWRAP();
    const auto outside = bash("ls; git status --short", project_, false).out;
    {
        // HOME an absolute link to the home.
        fs::create_symlink(home_, dir_.path() / "me-abs");
        auto saved = env_;
        env_["HOME"] = (dir_.path() / "me-abs").string();
        const auto ran = confined("ls; git status --short; cat ~/.ssh/id_ed25519", dir_.path() / "me-abs/work/proj",
                                  dir_.path() / "me-abs/work/proj");
        EXPECT_EQ(ran.out, outside) << ran.err;
        EXPECT_EQ(ran.err.find("SSH-KEY-SECRET"), std::string::npos);
        env_ = saved;
    }
    {
        // A PATH folder orvik cannot stat (through a file here; one it may not enter as
        // another user) stays on PATH, failing there as it does outside.
        dir_.write("afile", "x\n");
        env_["PATH"] =
            (dir_.path() / "afile/bin").string() + ":" + (dir_.path() / "loop/bin").string() + ":" + env_["PATH"];
        fs::create_symlink("loop", dir_.path() / "loop");
        const auto ran = confined("ls; git status --short", project_, project_);
        EXPECT_EQ(ran.out, outside) << ran.err;
    }
    {
        // NixOS's PATH under /run (/run/current-system/sw/bin): a link in the private /run,
        // nothing of the host's /run.
        const fs::path run = "/run/orvik-sandbox-test-" + std::to_string(::getpid());
        std::error_code ec;
        if (fs::create_directories(run / "current-system/sw", ec)) {
            program("store/abc-system-path/bin/hello", "hello from the store");
            fs::create_symlink(dir_.path() / "store/abc-system-path/bin", run / "current-system/sw/bin", ec);
            auto saved = env_;
            env_["PATH"] = (run / "current-system/sw/bin").string() + ":" + env_["PATH"];
            const auto ran = confined("hello; ls -A /run | tr '\\n' ' '", project_, project_);
            env_ = saved;
            fs::remove_all(run, ec);
            EXPECT_EQ(ran.out, "hello from the store\n" + run.filename().string() + " ") << ran.err;
            EXPECT_TRUE(ran.err.empty()) << ran.err;
        }
    }
    {
        // A monorepo package with $TMPDIR inside the work tree.
        const fs::path mono = dir_.path() / "mono";
        dir_.write("mono/packages/app/.orvik.toml", "");
        dir_.write("mono/packages/app/b.txt", "b\n");
        git(mono, {"init", "-q", "-b", "main"});
        git(mono, {"add", "-A"});
        git(mono, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"});
        dir_.write("mono/packages/app/b.txt", "changed\n");
        fs::create_directories(mono / "tmp");
        env_["TMPDIR"] = (mono / "tmp").string();
        const fs::path app = mono / "packages/app";
        const auto ran = confined("git status --short; touch $TMPDIR/x && echo writable", app, app);
        EXPECT_EQ(ran.out, bash("git status --short", app, false).out + "writable\n") << ran.err;
    }
}

// As uid 65534 in a forked child, `ls` in a project under a folder of /tmp whose PATH's first
// folder is root's alone; 0 when it listed the project. The folder is made and removed here.
int run_as_nobody_with_a_locked_path_folder() {
    char made[] = "/tmp/orvik-sandbox-nobody-XXXXXX";
    if (::mkdtemp(made) == nullptr) return 4;
    const fs::path top = made;
    std::error_code ec;
    fs::permissions(top, fs::perms(0755), ec);
    fs::create_directories(top / "home/proj", ec);
    std::ofstream(top / "home/proj/a.txt") << "a\n";
    fs::create_directories(top / "locked/bin", ec);
    fs::permissions(top / "locked", fs::perms(0700), ec);  // root's, as /root/.cargo is
    int code = 5;
    if (::chown((top / "home").c_str(), 65534, 65534) == 0 && ::chown((top / "home/proj").c_str(), 65534, 65534) == 0) {
        const platform::EnvMap env = {{"HOME", (top / "home").string()},
                                      {"PATH", (top / "locked/bin").string() + ":/usr/bin:/bin"},
                                      {"LANG", "C.UTF-8"}};
        const fs::path project = top / "home/proj";
        const pid_t child = ::fork();
        if (child == 0) {
            const gid_t groups[] = {65534};
            if (::setgroups(1, groups) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                std::_Exit(3);
            auto ran = run_confined({"ls"}, {project, project, env}, {.cwd = project, .env = env, .timeout = 30s});
            std::_Exit(ran && ran->exit_code == 0 && ran->stdout_data == "a.txt\n" ? 0 : 1);
        }
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child) code = WIFEXITED(status) ? WEXITSTATUS(status) : 6;
    }
    fs::remove_all(top, ec);
    return code;
}

// `su` without `-` or a dev container leaves another user with root's PATH: a PATH
// folder that user cannot enter fails inside as it does outside, not every command.
// Everything happens in the death test's child, which makes and removes its folder.
TEST(SandboxAsAnotherUser, APathFolderItCannotEnterBreaksNothing) {
    REQUIRE_BWRAP();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become uid 65534";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(run_as_nobody_with_a_locked_path_folder()), ::testing::ExitedWithCode(0), "");
}

// In a mount namespace of its own with a fresh /home: Homebrew's prefix and another folder
// there, and a program of the prefix that reads its lib/. 0 when it ran and saw nothing else.
int run_homebrew_program() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/home", "tmpfs", 0, nullptr) != 0)
        return 3;
    const fs::path prefix = "/home/linuxbrew/.linuxbrew";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib");
    fs::create_directories("/home/other/proj");
    std::ofstream(prefix / "lib/libtool.txt") << "lib ok\n";
    std::ofstream("/home/other/secret") << "OTHER\n";
    std::ofstream(prefix / "bin/brewtool") << "#!/bin/sh\ncat " << (prefix / "lib/libtool.txt").string() << "\n";
    fs::permissions(prefix / "bin/brewtool", fs::perms(0755));
    const platform::EnvMap env = {{"HOME", "/home/other"}, {"PATH", (prefix / "bin").string() + ":/usr/bin:/bin"}};
    const fs::path cwd = "/home/other/proj";
    auto ran = run_confined({"bash", "-c", "brewtool; cat /home/other/secret 2>/dev/null"}, {cwd, cwd, env},
                            {.cwd = cwd, .env = env, .timeout = 30s});
    return ran && ran->stdout_data == "lib ok\n" ? 0 : 1;
}

// Homebrew on Linux: a bin of its prefix on PATH brings the whole prefix (its programs need
// lib/ and opt/), and nothing else of /home.
TEST(SandboxAsAnotherUser, HomebrewsPrefixComesWhole) {
    REQUIRE_BWRAP();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(run_homebrew_program()), ::testing::ExitedWithCode(0), "");
}

// A linked worktree of the home's own repository shows none of what that repository tracks.
TEST_F(HostileLayoutTest, AHomeWorktreeDoesNotBindTheHomesRepository) {
    REQUIRE_BWRAP();
    git(home_, {"init", "-q", "-b", "master"});
    git(home_, {"add", ".aws/credentials", ".gitconfig"});
    git(home_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "dotfiles"});
    const fs::path wt = dir_.path() / "wt";
    git(home_, {"worktree", "add", "-q", "--detach", wt.string()});
    // The worktree's own checkout of it is the project's; the repository's other files are not.
    fs::remove(wt / ".aws/credentials");
    const auto ran = confined("git show master:.aws/credentials; git log -p | head -50", wt, wt);
    EXPECT_EQ((ran.out + ran.err).find("AWS-SECRET"), std::string::npos) << ran.out;
    EXPECT_FALSE(binds((home_ / ".git").string(), wt, wt));
}

// Every start beside the door is on its one list: a new call of a starter
// anywhere in orvik, or one gone, fails here until the list says why.
TEST(SandboxDoor, AConfinedOnlyCommandNeverRunsUnconfined) {
    test::TempDir dir;
    const auto fake = dir.write("bwrap", "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
    fs::permissions(fake, fs::perms::owner_all);
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    SandboxSite site{project, project, platform::current_env()};
    site.confined_only = true;
    const std::vector<std::string> touch = {"touch", (dir.path() / "ran").string()};
    const struct {
        const char* name;
        std::optional<std::string> bwrap;
        std::string cause;
    } cases[] = {
        {"bwrap turns the sandbox off", fake.string(), "bwrap cannot start here (bwrap: setting up uid map: Permission denied)"},
        {"no bwrap", std::nullopt, "bwrap not found in PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox(c.bwrap);
        for (int round = 0; round < 2; ++round) {
            auto ran = sandbox.run(touch, site, {.cwd = dir.path()});
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error().message,
                      "no sandbox (" + c.cause + "): the command did not run, as it must not run unconfined");
        }
        EXPECT_TRUE(sandbox.is_off());
        EXPECT_FALSE(fs::exists(dir.path() / "ran"));
    }
}

TEST(SandboxDoor, EveryStartBesideTheDoorIsListed) {
    const fs::path source = test::source_dir();
    // Where the starters themselves live.
    const std::set<std::string> homes = {"core/src/platform/capture_posix.cpp", "core/src/platform/process_posix.cpp",
                                         "core/src/platform/process.hpp", "core/src/git/guard.hpp"};
    // A lambda of the same name called without arguments is not git::start_git.
    const std::regex starter(R"(\b(run_and_capture|PendingCapture::start|try_spawn|run_git)\(|\bstart_git\((?!\)))");
    std::map<std::string, int> found;
    for (const char* area : {"core/src", "cli/src"}) {
        for (const auto& entry : fs::recursive_directory_iterator(source / area)) {
            const std::string name = entry.path().filename().native();
            if (!entry.is_regular_file() || name.ends_with("_test.cpp") ||
                !(name.ends_with(".cpp") || name.ends_with(".hpp")))
                continue;
            const std::string file = fs::relative(entry.path(), source).native();
            if (homes.contains(file)) continue;
            std::ifstream in(entry.path());
            int starts = 0;
            for (std::string line; std::getline(in, line);) {
                line = line.substr(0, line.find("//"));
                starts += static_cast<int>(
                    std::distance(std::sregex_iterator(line.begin(), line.end(), starter), std::sregex_iterator()));
            }
            if (starts > 0) found[file] = starts;
        }
    }
    std::map<std::string, int> listed;
    for (const auto& start : kUnconfinedStarts) {
        EXPECT_FALSE(start.what.empty() || start.why.empty()) << start.file;
        listed[std::string(start.file)] = start.starts;
    }
    EXPECT_EQ(found, listed) << "a process started beside the door that kUnconfinedStarts does not name";
}

}  // namespace
}  // namespace orvik::sandbox
