// Overhead of a Bash call through the executor over a bare spawn-and-wait of `bash -c true`.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "executor/stream.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "shell_tools/bash_tool.hpp"
#include "tool/registry.hpp"

namespace {

using namespace orvik;

// Calls per iteration, shared by both benchmarks so that their per_call figures compare directly.
constexpr int kCalls = 200;

void BM_BareBashTrue(benchmark::State& state) {
    for (auto _ : state)
        for (int i = 0; i < kCalls; ++i) {
            auto ran = platform::run_and_capture({"bash", "-c", "true"}, {.env = platform::inherited_session_env()});
            if (!ran || ran->exit_code != 0) state.SkipWithError("bash -c true failed");
        }
    // The rate is calls per second, and inverting it gives seconds per call: 3 iterations of 200
    // calls in 1.2 s are 500 per second, shown as 0.002 s.
    state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ExecutorBashTrue(benchmark::State& state) {
    // The phase, the registry and the call list are set up once outside the loop, so only
    // execution is timed.
    executor::ToolPhase phase;
    phase.session_id = "session-bench";
    phase.settings.cwd = std::filesystem::temp_directory_path();
    phase.settings.env = platform::inherited_session_env();
    // `true` is not on the read-only list; a rule lets it run without an approver.
    phase.settings.permission_rules =
        std::vector<executor::PermissionRule>{{"Bash", std::nullopt, std::nullopt, executor::PermissionRuleOutcome::Allow}};
    (void)tool::register_tool(phase.registry, std::make_shared<shell_tools::BashTool>());
    std::vector<ToolCall> calls;
    // Each call gets its own id, call-0 to call-199.
    for (int i = 0; i < kCalls; ++i) calls.push_back({"call-" + std::to_string(i), "Bash", {{"command", "true"}}});
    for (auto _ : state) {
        // All 200 calls go in as one batch, while the bare benchmark starts its next bash only
        // after the previous one has returned.
        auto stream = executor::execute_tool_calls_streaming(calls, phase);
        std::size_t events = 0;
        while (auto event = stream->next()) ++events;
        benchmark::DoNotOptimize(events);
    }
    state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Wall time is used because the work happens in child processes, whose CPU time does not count as
// this process's own.
BENCHMARK(BM_BareBashTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExecutorBashTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
