// The turn loop's own cost: a scripted multi-tool turn over a long history, and tool-result truncation.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "compaction/summary.hpp"
#include "compaction/truncation.hpp"
#include "subagents/agent_definition.hpp"
#include "subagents/subagent_tool.hpp"
#include "tokens/count.hpp"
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

// Counts like the DeepSeek client and answers from the last message alone: a tool
// call after the user, a text after the results. It reads the history where it
// is, as the real client does while writing the request out.
class LongHistoryProvider final : public provider::ModelProvider {
public:
    Result<provider::ChatResponse> complete(provider::ChatRequest request, std::stop_token) const override {
        provider::ChatResponse reply;
        if (!request.messages.empty() && request.messages.back().role == Role::Tool) {
            reply.message = Message::assistant("done");
        } else {
            reply.message = Message{Role::Assistant, {ToolCall{"c", "Echo", {{"i", 1}}}}};
            reply.stop_reason = StopReason::ToolUse;
        }
        return reply;
    }
    provider::ProviderStream stream_with_history(std::span<const Message> history,
                                                 provider::ChatRequest request) const override {
        if (!history.empty()) request.messages = {history.back()};
        return provider::stream_from_complete(*this, std::move(request));
    }
    std::uint64_t count_tokens(std::string_view text) const override { return tokens::count_tokens(text); }
};

// Earlier turns of about 3.4 KB each (a question, a call, a 3 KB result, an answer), varied enough for the tokenizer.
std::vector<Message> earlier_turns(std::size_t bytes) {
    std::vector<Message> history;
    std::size_t size = 0;
    for (int turn = 0; size < bytes; ++turn) {
        std::string result;
        while (result.size() < 3000) result += fmt::format("line {} of file_{}.cpp: value = compute({}, {});\n", result.size(), turn, turn * 7, result.size() % 13);
        std::string question = fmt::format("Please look at file_{}.cpp and tell me what compute does there.", turn);
        std::string answer = fmt::format("In file_{}.cpp compute combines its two arguments; nothing else changes.", turn);
        size += question.size() + result.size() + answer.size() + 40;
        history.push_back(Message::user(std::move(question)));
        history.push_back(Message{Role::Assistant, {ToolCall{fmt::format("r{}", turn), "Read", {{"file_path", "f.cpp"}}}}});
        history.push_back(Message::tool_results({{fmt::format("r{}", turn), "Read", std::move(result), false}}));
        history.push_back(Message::assistant(std::move(answer)));
    }
    return history;
}

// CPU of one tool turn (two model calls) over a long history, with the default
// summary compaction measuring the history before every call. Arguments: history
// in KB, and 1 to forget the kept counts before each turn (every message counted
// again, as each turn did before the counts were kept).
void BM_TurnOverLongHistory(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024;
    const bool recount = state.range(1) != 0;
    tool::ToolRegistry registry;
    auto echo = tool::fake_tool("Echo");
    echo->safe = true;
    (void)tool::register_tool(registry, echo);
    auto provider = std::make_shared<LongHistoryProvider>();
    auto config = runtime::test::test_config();
    config.compaction_strategy = std::make_shared<const compaction::SummaryCompaction>();
    auto session = runtime::test::make_session(std::move(config));
    for (auto& message : earlier_turns(bytes)) session.messages.push_back(std::move(message));
    const std::size_t kept = session.messages.size();
    (void)tokens::count_tokens("warm up the vocabulary");
    for (auto _ : state) {
        auto turn = runtime::start_turn_stream(session, provider, registry, "go");
        while (auto item = turn->next()) benchmark::DoNotOptimize(item);
        state.PauseTiming();
        turn.reset();
        session.messages.resize(kept);
        if (recount)
            for (const auto& message : session.messages) message.measure.forget();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TurnOverLongHistory)
    ->ArgsProduct({{100, 1024}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// What delegating to one foreground child costs beyond its model's time (here none:
// the scripted model answers at once): the child's configuration, tools, prompt,
// session and turn, and the result.
void BM_ForegroundDelegation(benchmark::State& state) {
    tool::ToolRegistry snapshot;
    (void)tool::register_tool(snapshot, tool::fake_tool("Read"));
    auto provider = std::make_shared<runtime::test::ScriptedProvider>();
    subagents::SubagentTool subagent(runtime::test::test_config(), snapshot, provider,
                                     subagents::builtin_agent_registry());
    const nlohmann::json args = {{"prompt", "look at the notes"}, {"subagent_type", "Explore"}};
    for (auto _ : state) {
        state.PauseTiming();
        provider->add(runtime::test::reply_text("the notes say thursday"));
        state.ResumeTiming();
        auto result = subagent.execute(args, tool::ToolContext{});
        if (!result) state.SkipWithError(result.error().display().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ForegroundDelegation)->Unit(benchmark::kMicrosecond);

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

// Counts a token per four bytes and answers every summary request with a short
// text, recording how large each request was.
class SummaryCountingProvider final : public provider::ModelProvider {
public:
    mutable std::uint64_t requests = 0;
    mutable std::uint64_t largest_request = 0;
    Result<provider::ChatResponse> complete(provider::ChatRequest request, std::stop_token) const override {
        ++requests;
        std::uint64_t bytes = 0;
        for (const auto& message : request.messages) bytes += to_json(message).dump().size();
        largest_request = std::max(largest_request, bytes);
        provider::ChatResponse reply;
        reply.message = Message::assistant("summary");
        return reply;
    }
    std::uint64_t count_tokens(std::string_view text) const override { return text.size() / 4; }
};

// 25 turns of a session holding three 10 MB Writes in its kept tail, one
// compaction per turn with the default strategy: how many summary requests the
// session asks for and how large the largest is.
void BM_CompactionOfALargeKeptTail(benchmark::State& state) {
    const std::string big(10 << 20, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Message> history{Message::user("write three files")};
        for (int i = 0; i < 3; ++i) {
            const std::string id = fmt::format("w{}", i);
            history.push_back(Message{Role::Assistant,
                                      {ToolCall{id, "Write", {{"file_path", fmt::format("f{}.txt", i)}, {"content", big}}}}});
            history.push_back(Message::tool_results({ToolResult{id, "Write", {{"ok", true}}, false}}));
        }
        SummaryCountingProvider provider;
        const compaction::SummaryCompaction strategy(800000, 12, std::chrono::system_clock::now, 50000);
        state.ResumeTiming();
        for (int turn = 0; turn < 25; ++turn) {
            history.push_back(Message::user(fmt::format("turn {}", turn)));
            (void)strategy.compact(history, provider, {}, std::nullopt);
            history.push_back(Message::assistant("ok"));
        }
        state.counters["summary_requests"] = double(provider.requests);
        state.counters["largest_request_MB"] = double(provider.largest_request) / (1 << 20);
    }
}
BENCHMARK(BM_CompactionOfALargeKeptTail)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
