// The real orvik binary: exit statuses, which stream gets what, and a closed stdout.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

// Runs the built binary as a child process and checks its exit status and what it writes to each
// stream. All cases but the last go through one helper that captures both streams in a shared
// temporary folder, so the project-root line on stderr is known beforehand. The update-notice case
// plants a cache file first and removes it at the end. The last case spawns the child by hand,
// because it needs a stdout pipe that has no reader.
extern char** environ;

namespace {

// `status` is the exit code, or -1 when the run could not be captured.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Every run starts in this folder, outside any project.
const orvik::test::TempDir& work_dir() {
    // Created on the first call and kept until the test process ends, so the runs and root_line()
    // agree on one folder.
    static orvik::test::TempDir dir("orvik-main-test");
    return dir;
}

// The binary prints the resolved path, so a temporary folder reached through a symlink has to be
// resolved here too.
std::string root_line() { return "Project root: " + std::filesystem::canonical(work_dir().path()).string() + "\n"; }

Outcome orvik(const std::vector<std::string>& words, std::optional<orvik::platform::EnvMap> env = std::nullopt) {
    std::vector<std::string> args{ORVIK_BINARY};
    args.insert(args.end(), words.begin(), words.end());
    orvik::platform::CaptureOptions options;
    options.timeout = std::chrono::seconds(20);
    options.env = std::move(env);
    options.cwd = work_dir().path();
    auto out = orvik::platform::run_and_capture(args, options);
    if (!out) {
        // Records the failure without leaving the function, as a fatal assertion would need a void
        // return type. The -1 matches no status expected below.
        ADD_FAILURE() << out.error().message;
        return {-1, {}, {}};
    }
    return {out->exit_code, out->stdout_data, out->stderr_data};
}

TEST(Binary, ExitStatusesAndStreams) {
    const Outcome version = orvik({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "orvik 0.1.2\n");

    const Outcome help = orvik({"help", "serve"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("JSON-line daemon mode"));

    // A command line that does not parse gives 2; failures after parsing, as in the next tests,
    // give 1.
    const Outcome usage = orvik({"chat", "fix"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(usage.out.empty());
    EXPECT_TRUE(usage.err.starts_with("error: unexpected argument 'fix' found\n")) << usage.err;

    // Stdout must hold the script alone, as a shell evaluates it; the root line therefore belongs
    // on stderr.
    const Outcome script = orvik({"completion", "powershell"});
    EXPECT_EQ(script.status, 0);
    EXPECT_EQ(script.err, root_line());
    EXPECT_TRUE(script.out.starts_with("using namespace System.Management.Automation\n"));
}

TEST(Binary, WithoutAProviderOrATerminalTheConsoleModesGiveTheHint) {
    // The first element spells out its type so that the list's element type can be deduced from
    // it. The cases are a prompt in bare words, a blank prompt and the chat loop.
    for (const auto& words : {std::vector<std::string>{"fix", "the", "tests"}, {" "}, {"chat"}}) {
        const Outcome run = orvik(words);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.empty());
        EXPECT_TRUE(run.err.starts_with(root_line() + "Error: No provider configured.\n")) << run.err;
        EXPECT_EQ(run.err.find("Setup cancelled"), std::string::npos);
    }
    // The daemon checks nothing and ends quietly at the end of its (empty) input.
    const Outcome serve = orvik({"serve"});
    EXPECT_EQ(serve.status, 0);
    EXPECT_EQ(serve.out, "");
    EXPECT_EQ(serve.err, root_line());
}

TEST(Binary, ABrokenConfigurationFailsEvenCompletion) {
    orvik::test::TempDir dir;
    // The table header lacks its closing bracket, so the TOML parser rejects the file.
    const auto config = dir.write("broken.toml", "[agent\n");
    const Outcome run = orvik({"--config", config.string(), "completion", "bash"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Nothing may precede the error, not even the root line: the user's file is loaded before the
    // project is looked up.
    EXPECT_TRUE(run.err.starts_with("Error: failed to parse config file: ")) << run.err;
}

TEST(Binary, UpdateNoticeComesFromAFreshCacheOnStderr) {
    auto env = orvik::platform::current_env();
    env.erase("ORVIK_DISABLE_UPDATE_CHECK");
    // Should the cache not answer, the lookups die on a dead local proxy instead of leaving the machine.
    env["https_proxy"] = env["HTTPS_PROXY"] = "http://127.0.0.1:9";
    const auto data = orvik::platform::local_data_dir();
    ASSERT_TRUE(data);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::filesystem::create_directories(*data / "orvik");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child starts. Doubled braces come out as single ones, and the current time makes the entry
    // fresh.
    std::ofstream(*data / "orvik" / "update-check.json") << fmt::format(
        R"({{"checked_at_unix_secs": {}, "crates_io": {{"status": "available", "latest_version": "9.0.0"}},
                           "pypi": {{"status": "unavailable"}}}})",
        now);

    const Outcome serve = orvik({"serve"}, env);
    EXPECT_TRUE(serve.out.empty());
    // 9.0.0 is newer than 0.1.2, so crates.io gets a line; the unavailable pypi entry gets none.
    EXPECT_EQ(serve.err,
              "orvik 0.1.2 is not the latest version.\n"
              "  crates.io: 9.0.0 (run `cargo install --force orvik-cli`)\n" +
                  root_line());
    // With the same cache, `-q` drops the notice but keeps the root line, and completion below
    // leaves the notice out without being asked.
    EXPECT_EQ(orvik({"-q", "serve"}, env).err, root_line());
    const Outcome completion = orvik({"completion", "fish"}, env);
    EXPECT_EQ(completion.status, 0);
    EXPECT_EQ(completion.err, root_line());
    std::filesystem::remove(*data / "orvik" / "update-check.json");
}

TEST(Binary, SurvivesAReaderThatIsGone) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the only read end closed before the spawn, the child's first write to stdout already
    // meets a broken pipe.
    close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The test process ignores SIGPIPE; the child must start with the default to prove anything.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // posix_spawn takes mutable char pointers, so the words live in named strings that outlast the
    // call.
    std::string binary = ORVIK_BINARY;
    std::string a1 = "completion", a2 = "bash";
    char* argv[] = {binary.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, &attr, argv, environ), 0);
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Only death by a signal fails the test; any ordinary exit status is accepted.
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
}

}  // namespace
