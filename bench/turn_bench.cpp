// The turn loop's own cost: a scripted multi-tool turn over a long history, and tool-result truncation.
#include <benchmark/benchmark.h>

#include "compaction/truncation.hpp"
#include "support/runtime/fakes.hpp"
#include "support/tool/fake_tool.hpp"

namespace {

using namespace orvik;

// One turn: a reply with `calls` tool calls of a trivial tool, then a final text,
// over a history of `history` earlier messages.
void BM_MultiToolTurn(benchmark::State& state) {
    const auto calls = static_cast<int>(state.range(0));
    const auto history = static_cast<int>(state.range(1));
    tool::ToolRegistry registry;
    auto echo = tool::fake_tool("Echo");
    echo->safe = true;
    (void)tool::register_tool(registry, echo);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ToolCall> batch;
        for (int i = 0; i < calls; ++i) batch.push_back({"c" + std::to_string(i), "Echo", {{"i", i}}});
        auto provider = std::make_shared<runtime::test::ScriptedProvider>(
            std::vector{runtime::test::reply_calls(batch), runtime::test::reply_text("done")});
        auto session = runtime::test::make_session();
        for (int i = 0; i < history; ++i) session.messages.push_back(Message::user(std::string(400, 'h')));
        state.ResumeTiming();
        auto turn = runtime::start_turn_stream(session, provider, registry, "go");
        while (auto item = turn->next()) benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_MultiToolTurn)->Args({2, 10})->Args({10, 200})->Args({10, 2000})->Unit(benchmark::kMicrosecond);

void BM_TruncateMessage(benchmark::State& state) {
    std::vector<ToolResult> results;
    for (int i = 0; i < 20; ++i) results.push_back({std::to_string(i), "Read", std::string(30000, 'x'), false});
    const auto message = Message::tool_results(results);
    for (auto _ : state) {
        auto out = compaction::truncate_message_contents(message, 50000, 300000);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TruncateMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
