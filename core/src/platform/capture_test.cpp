#include <gtest/gtest.h>

#include <thread>

#include "platform/process.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"
#include "util/syscalls.hpp"
#include "support/prompt_bound.hpp"

namespace orvik::platform {
namespace {

using namespace std::chrono_literals;
using test::EnvGuard;

CapturedOutput run_ok(const std::vector<std::string>& argv, const CaptureOptions& options = {}) {
    auto out = run_and_capture(argv, options);
    if (!out) throw std::runtime_error(out.error().message);
    return *out;
}

TEST(RunAndCapture, CollectsBothStreamsAndExitCode) {
    auto out = run_ok({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.stdout_data, "out\n");
    EXPECT_EQ(out.stderr_data, "err\n");
    EXPECT_FALSE(out.timed_out);
}

TEST(RunAndCapture, CwdEnvAndStdinReachTheChild) {
    test::TempDir dir;
    EnvGuard token("GITHUB_TOKEN", "ghp-secret");
    auto inherited = run_ok({"sh", "-c", "pwd; echo ${GITHUB_TOKEN:-none}"}, {.cwd = dir.path()});
    EXPECT_EQ(inherited.stdout_data, dir.path().string() + "\nnone\n");
    const EnvMap with_secret{{"FOO", "bar"}, {"DEEPSEEK_API_KEY", "sk"}};
    // Without PATH the child gets the default search path, never none.
    EXPECT_EQ(run_ok({"/usr/bin/env"}, {.env = with_secret}).stdout_data, "FOO=bar\nPATH=/usr/local/bin:/usr/bin:/bin\n");
    EXPECT_EQ(run_ok({"/usr/bin/env"}, {.env = with_secret, .keep_secrets = true}).stdout_data,
              "DEEPSEEK_API_KEY=sk\nFOO=bar\nPATH=/usr/local/bin:/usr/bin:/bin\n");
    auto echoed = run_ok({"cat"}, {.stdin_data = "line one\nline two"});
    EXPECT_EQ(echoed.stdout_data, "line one\nline two");
    EXPECT_EQ(run_ok({"cat"}).stdout_data, "");  // stdin is /dev/null, not the test's own
}

TEST(RunAndCapture, LargeInputAndOutputDoNotDeadlock) {
    const std::string input(3 << 20, 'x');
    auto out = run_ok({"sh", "-c", "cat; head -c 1000000 /dev/zero >&2"}, {.stdin_data = input});
    EXPECT_EQ(out.stdout_data, input);
    EXPECT_EQ(out.stderr_data.size(), 1000000u);
    // A child that never reads its input must not hang the writer.
    EXPECT_EQ(run_ok({"true"}, {.stdin_data = input}).exit_code, 0);
}

// Output past the kept bytes is read to its end and dropped: the child finishes, memory stays bounded.
TEST(RunAndCapture, KeepsOnlyTheFirstBytesOfEachStream) {
    std::string seen;
    auto out = run_ok({"sh", "-c", "printf abcdef; head -c 20000000 /dev/zero; printf xyz >&2"},
                      {.on_output = [&](int stream, std::string_view bytes) -> std::optional<std::string> {
                           if (stream == 1 && seen.size() < 3) seen.append(bytes.substr(0, 3 - seen.size()));
                           return std::nullopt;
                       },
                       .max_kept_bytes = 4});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.stdout_data, "abcd");
    EXPECT_EQ(out.stderr_data, "xyz");
    EXPECT_EQ(seen, "abc");  // everything still goes to on_output
}

// The child runs while the caller does other work: output larger than a pipe holds waits in
// the child until finish() reads it, and an exit before finish() keeps its code and output.
TEST(PendingCapture, CollectsAChildThatRanAheadOrFilledItsPipe) {
    auto big = PendingCapture::start({"sh", "-c", "head -c 1000000 /dev/zero; echo done >&2"});
    auto quick = PendingCapture::start({"sh", "-c", "echo early; exit 4"});
    ASSERT_TRUE(big && quick);
    std::this_thread::sleep_for(100ms);
    auto quick_out = quick->finish();
    auto big_out = big->finish();
    ASSERT_TRUE(quick_out && big_out);
    EXPECT_EQ(quick_out->exit_code, 4);
    EXPECT_EQ(quick_out->stdout_data, "early\n");
    EXPECT_EQ(big_out->stdout_data.size(), 1000000u);
    EXPECT_EQ(big_out->stderr_data, "done\n");
}

TEST(PendingCapture, AChildGivenPipeRoomWritesItAllBeforeAnyRead) {
    test::TempDir dir;
    const auto marker = dir.path() / "written";
    const std::string script = "head -c 300000 /dev/zero; : > '" + marker.string() + "'";
    CaptureOptions options;
    options.stdout_pipe_bytes = 1 << 20;
    auto started = PendingCapture::start({"sh", "-c", script}, options);
    ASSERT_TRUE(started);
    // Nobody reads yet: only the larger pipe lets the writer get past its 64 KiB.
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
    auto out = started->finish();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_data.size(), 300000u);
}

TEST(RunAndCapture, TimeOutKillsTheGroupAndKeepsEarlierOutput) {
    auto start = std::chrono::steady_clock::now();
    auto out = run_ok({"sh", "-c", "echo started; sleep 30"}, {.timeout = 200ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.exited_before_timeout);
    EXPECT_EQ(out.exit_code, 128 + 15);
    EXPECT_EQ(out.stdout_data, "started\n");
}

// A process in a session of its own that keeps the pipes open holds the run to its time-out;
// the result still has the output and the leader's own exit code, and the process is gone.
TEST(RunAndCapture, TimeOutWithALeftoverHoldingThePipesKeepsTheLeadersResult) {
    auto out = run_ok({"sh", "-c", "setsid sleep 30 & echo $!; echo err >&2; exit 3"},
                      {.timeout = 300ms, .until_output_closes = true});
    EXPECT_TRUE(out.timed_out);
    EXPECT_TRUE(out.exited_before_timeout);
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.stderr_data, "err\n");
    const pid_t left = std::stoi(out.stdout_data);
    EXPECT_TRUE(test::process_gone(left, 2s));
}

TEST(RunAndCapture, StopRequestEndsTheRunPromptly) {
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(30ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto out = run_and_capture({"sleep", "120"}, {.stop = stop.get_token()});
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPromptly);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().step, ProcessError::Step::Stopped);
    EXPECT_EQ(out.error().message, "stopped");
}

TEST(RunAndCapture, LeftoverGrandchildHoldingThePipesIsNotWaitedFor) {
    auto start = std::chrono::steady_clock::now();
    auto out = run_ok({"sh", "-c", "sleep 30 & echo done"});
    EXPECT_EQ(out.stdout_data, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunAndCapture, SystemCallFailuresBecomeErrors) {
    {
        util::sys::FailNext fail(util::sys::Call::Read, EINTR, 5);
        EXPECT_EQ(run_ok({"echo", "hi"}).stdout_data, "hi\n");
    }
    using Step = ProcessError::Step;
    struct Case {
        util::sys::Call call;
        int error;
        std::vector<std::string> argv;
        std::optional<std::string> input;
        Step step;
        const char* message;
    };
    const Case cases[] = {
        {util::sys::Call::Read, EIO, {"echo", "hi"}, {}, Step::ReadOutput, "reading output of echo: Input/output error"},
        {util::sys::Call::Poll, ENOMEM, {"sleep", "5"}, {}, Step::Wait, "waiting for sleep: Cannot allocate memory"},
        {util::sys::Call::Spawn, E2BIG, {"echo", "hi"}, {}, Step::Spawn, "spawning echo: Argument list too long"},
        {util::sys::Call::Write, EIO, {"cat"}, "x", Step::WriteInput, "writing input of cat: Input/output error"},
    };
    for (const auto& c : cases) {
        util::sys::FailNext fail(c.call, c.error);
        auto out = run_and_capture(c.argv, {.stdin_data = c.input});
        ASSERT_FALSE(out) << c.message;
        EXPECT_EQ(out.error().step, c.step) << c.message;
        EXPECT_EQ(out.error().message, c.message);
        EXPECT_TRUE(out.error().message.ends_with(": " + out.error().cause)) << c.message;
    }
}

}  // namespace
}  // namespace orvik::platform
