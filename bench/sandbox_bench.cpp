// What the sandbox costs, medians of 20 side by side in one run: `true` sandboxed against bare, the
// `git status` an untrusted git project's start-up runs, sandboxed against bare, the same with 1,000
// files tracked in `.orvik`; and how long building bwrap's command line takes of the sandboxed figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "orvik_process.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "sandbox/sandbox.hpp"
#include <fstream>
#include <unistd.h>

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
