// What the sandbox costs, medians of 20 side by side in one run: `true` sandboxed against bare, the
// `git status` an untrusted git project's start-up runs, sandboxed against bare, the same with 1,000
// files tracked in `.orvik`; and how long building bwrap's command line takes of the sandboxed figure.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvik_process.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using namespace orvik;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;

// A project folder of its own, removed at the end.
struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("orvik-sandbox-bench-" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

double run_ms(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const platform::EnvMap& env) {
    const auto start = Clock::now();
    auto ran = platform::run_and_capture(argv, {.cwd = cwd, .env = env});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return ran && ran->exit_code == 0 ? ms : -1;
}

// Alternates the bare and the sandboxed run so both meet the same machine load.
void side_by_side(benchmark::State& state, const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    const auto env = platform::inherited_session_env();
    if (!sandbox::sandbox_availability().bwrap) {
        state.SkipWithError(sandbox::sandbox_availability().cause.c_str());
        return;
    }
    std::vector<double> bare, confined, building;
    for (auto _ : state) {
        bare.clear();
        confined.clear();
        building.clear();
        for (int i = 0; i < kRuns; ++i) {
            bare.push_back(run_ms(argv, cwd, env));
            // Building the command line is part of what each sandboxed start costs.
            auto start = Clock::now();
            (void)sandbox::confined_argv(*sandbox::sandbox_availability().bwrap, argv, {cwd, cwd, env});
            building.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            start = Clock::now();
            auto ran = sandbox::run_confined(argv, {cwd, cwd, env}, {.cwd = cwd, .env = env});
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            confined.push_back(ran && ran->exit_code == 0 ? ms : -1);
        }
        if (std::find(bare.begin(), bare.end(), -1.0) != bare.end() ||
            std::find(confined.begin(), confined.end(), -1.0) != confined.end()) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(bench::median(confined) / 1000);
    }
    state.counters["bare_ms"] = bench::median(bare);
    state.counters["sandboxed_ms"] = bench::median(confined);
    state.counters["overhead_ms"] = bench::median(confined) - bench::median(bare);
    state.counters["command_line_ms"] = bench::median(building);
}

void BM_TrueSandboxedAgainstBare(benchmark::State& state) {
    Folder project;
    side_by_side(state, {"true"}, project.path);
}
BENCHMARK(BM_TrueSandboxedAgainstBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The git process an untrusted git project's start-up runs, which runs sandboxed there.
void BM_StartupGitStatusSandboxedAgainstBare(benchmark::State& state) {
    Folder project;
    std::ofstream(project.path / "README") << "hello\n";
    const auto env = platform::inherited_session_env();
    for (std::vector<std::string> args : {std::vector<std::string>{"git", "init", "-q"}, {"git", "add", "README"}})
        (void)platform::run_and_capture(args, {.cwd = project.path, .env = env});
    side_by_side(state, {"git", "status", "--porcelain=v1", "-z"}, project.path);
}
BENCHMARK(BM_StartupGitStatusSandboxedAgainstBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Idle processes elsewhere on the machine, in a group of their own that ends with this.
struct IdleProcesses {
    pid_t group = -1;
    int started = 0;

    explicit IdleProcesses(int count) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        group = ::fork();
        if (group == 0) {
            ::setpgid(0, 0);
            int made = 0;
            for (; made < count; ++made) {
                const pid_t pid = ::fork();
                if (pid < 0) break;
                if (pid == 0) {
                    ::pause();
                    ::_exit(0);
                }
            }
            (void)!::write(ready[1], &made, sizeof made);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        if (group > 0 && ::read(ready[0], &started, sizeof started) != sizeof started) started = 0;
        ::close(ready[0]);
    }
    ~IdleProcesses() {
        if (group <= 0) return;
        ::kill(-group, SIGKILL);
        ::waitpid(group, nullptr, 0);
    }
};

double median_true_ms(const platform::EnvMap& env, const std::filesystem::path& cwd) {
    std::vector<double> runs;
    for (int i = 0; i < 50; ++i) runs.push_back(run_ms({"true"}, cwd, env));
    return bench::median(runs);
}

// What ending a command's tree costs does not grow with the machine: a run of `true` (the
// reaper's round at its end included), median of 50, with 5,000 idle processes against none.
void BM_ReaperRoundWithIdleProcesses(benchmark::State& state) {
    constexpr int kIdle = 5000;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kIdle + 500) {
        state.SkipWithError("ulimit -u cannot hold 5,000 more processes");
        return;
    }
    Folder project;
    const auto env = platform::inherited_session_env();
    double none = 0, many = 0;
    int started = 0;
    for (auto _ : state) {
        none = median_true_ms(env, project.path);
        IdleProcesses idle(kIdle);
        started = idle.started;
        if (started < kIdle) {
            state.SkipWithError("could not start 5,000 idle processes");
            return;
        }
        many = median_true_ms(env, project.path);
        state.SetIterationTime(many / 1000);
    }
    state.counters["none_ms"] = none;
    state.counters["idle_5000_ms"] = many;
    state.counters["ratio"] = none > 0 ? many / none : 0;
}
BENCHMARK(BM_ReaperRoundWithIdleProcesses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A repository that ships 1,000 files in `.orvik/plugins`: each is bound back over `.orvik`'s blank,
// or past the limit the folders that hold only them.
void BM_TrackedStateGitStatusSandboxedAgainstBare(benchmark::State& state) {
    Folder project;
    for (int plugin = 0; plugin < 10; ++plugin) {
        const auto folder = project.path / ".orvik/plugins" / ("p" + std::to_string(plugin));
        std::filesystem::create_directories(folder);
        for (int file = 0; file < 100; ++file) std::ofstream(folder / ("f" + std::to_string(file) + ".txt")) << "x\n";
    }
    const auto env = platform::inherited_session_env();
    for (std::vector<std::string> args : {std::vector<std::string>{"git", "init", "-q"}, {"git", "add", ".orvik"}})
        (void)platform::run_and_capture(args, {.cwd = project.path, .env = env});
    side_by_side(state, {"git", "status", "--porcelain=v1", "-z"}, project.path);
}
BENCHMARK(BM_TrackedStateGitStatusSandboxedAgainstBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
