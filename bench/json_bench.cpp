// Strict JSON reading against nlohmann's own parser, on a streamed-reply chunk and a large tool result.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/strict_reader.hpp"

namespace {

const std::string kChunk =
    R"({"id":"c1","object":"chat.completion.chunk","created":1734000000,"model":"deepseek-chat",)"
    R"("choices":[{"index":0,"delta":{"content":"Hello, w\u00f6rld \ud83d\ude00 and more text"},)"
    R"("logprobs":null,"finish_reason":null}]})";

std::string large_document() {
    nlohmann::json lines = nlohmann::json::array();
    for (int i = 0; i < 2000; ++i)
        lines.push_back({{"line", i},
                         {"text", "    let value = compute(" + std::to_string(i) + ", \"arg\");"},
                         {"score", i * 0.5}});
    return nlohmann::json{{"path", "src/main.rs"}, {"lines", lines}}.dump();
}

void BM_StrictChunk(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(orvik::json::parse_strict(kChunk));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk.size()));
}
void BM_NlohmannChunk(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kChunk));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk.size()));
}
void BM_StrictLarge(benchmark::State& state) {
    const std::string text = large_document();
    // Duplicate keys are checked here but not requested in the chunk run, so this figure includes
    // that work.
    for (auto _ : state) benchmark::DoNotOptimize(orvik::json::parse_strict(text, {.reject_duplicate_keys = true}));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_NlohmannLarge(benchmark::State& state) {
    const std::string text = large_document();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_StrictChunk);
BENCHMARK(BM_NlohmannChunk);
BENCHMARK(BM_StrictLarge);
BENCHMARK(BM_NlohmannLarge);

}  // namespace

BENCHMARK_MAIN();
