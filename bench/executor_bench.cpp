// Overhead of the tool executor per call: 1,000 no-op calls, concurrent (limit 10) and one at a time.
#include <benchmark/benchmark.h>

#include "executor/stream.hpp"
#include "tool/registry.hpp"

namespace {

using namespace orvik;

// Measures what the executor adds to a call by running tools that do no work. run_calls registers
// one NoopTool that reports itself safe to run concurrently and one that does not, then drains the
// event stream of a batch aimed at the name it was given. The two benchmarks differ only in that
// name, so the gap between their figures comes from how the executor treats the two kinds.
class NoopTool final : public tool::Tool {
public:
    NoopTool(std::string name, bool safe) : name_(std::move(name)), safe_(safe) {}
    ToolDefinition definition() const override { return {name_, "does nothing", {{"type", "object"}}}; }
    bool is_concurrency_safe(const nlohmann::json&) const override { return safe_; }
    Result<nlohmann::json> execute(nlohmann::json, tool::ToolContext) const override {
        return nlohmann::json::object();
    }

private:
    std::string name_;
    bool safe_;
};

void run_calls(benchmark::State& state, const char* tool_name) {
    constexpr int kCalls = 1000;
    executor::ToolPhase phase;
    phase.session_id = "session-bench";
    phase.settings.tool_concurrency_limit = 10;
    (void)tool::register_tool(phase.registry, std::make_shared<NoopTool>("Safe", true));
    (void)tool::register_tool(phase.registry, std::make_shared<NoopTool>("Unsafe", false));
    // Built once outside the timed loop and passed again in each iteration; ids run from call-0 to
    // call-999, unique within a batch.
    std::vector<ToolCall> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.push_back({"call-" + std::to_string(i), tool_name, nlohmann::json::object()});

    for (auto _ : state) {
        auto stream = executor::execute_tool_calls_streaming(calls, phase);
        // Reading until next() returns nothing makes the iteration cover the whole batch, not just
        // its launch.
        std::size_t events = 0;
        while (auto event = stream->next()) ++events;
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    // Seconds per call, printed with an SI prefix (e.g. "12u").
    state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ConcurrentNoopCalls(benchmark::State& state) { run_calls(state, "Safe"); }
void BM_SequentialNoopCalls(benchmark::State& state) { run_calls(state, "Unsafe"); }

// Wall time, since work on other threads would be missing from this thread's CPU time.
BENCHMARK(BM_ConcurrentNoopCalls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialNoopCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
