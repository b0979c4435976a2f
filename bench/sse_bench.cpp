// Streamed-reply throughput: the SSE splitter and chunk parser on a 50 MB reply,
// and a whole streamed request against the loopback server.
#include <benchmark/benchmark.h>

#include "provider/deepseek/client.hpp"
#include "provider/deepseek/stream_chunk.hpp"
#include "support/loopback_server.hpp"
#include "support/sse_script.hpp"

namespace {

using orvik::provider::ProviderEvent;
namespace sse = orvik::test::sse;

// A reply shaped like the service's: reasoning, then text, then a tool call in
// fragments, usage and the done marker. Returns the body and its delta count.
std::pair<std::string, std::size_t> recorded_reply(std::size_t target_bytes) {
    static const char* words[] = {"The ",  "quick ", "brown ",   "fox ",  "jumps ",  "over ", "the ",
                                  "lazy ", "dog. ",  "Ünïcödé ", "文字 ", "`code` ", "\\n",   "emoji 😀 "};
    sse::Body body;
    std::size_t deltas = 0;
    for (std::size_t i = 0; body.str().size() < target_bytes; ++i) {
        const std::string piece = std::string(words[i % 14]) + words[(i * 7) % 14];
        if (i % 5 == 0)
            body.reasoning(piece);
        else
            body.text(piece);
        ++deltas;
    }
    body.tool_call(0, "call_0", "Read", "{\"path\":").tool_call(0, std::nullopt, std::nullopt, "\"src/main.cpp\"}");
    body.finish("tool_calls").usage(1200, 4800, 6000).done();
    return {body.str(), deltas};
}

void BM_SseDecode(benchmark::State& state) {
    static const auto reply = recorded_reply(50u << 20);
    const std::string_view bytes = reply.first;
    constexpr std::size_t kRead = 16384;  // a typical socket read
    std::vector<ProviderEvent> events;
    events.reserve(64);
    std::size_t deltas = 0;
    for (auto _ : state) {
        orvik::deepseek::StreamDecoder decoder;
        for (std::size_t at = 0; at < bytes.size(); at += kRead) {
            if (!decoder.feed(bytes.substr(at, kRead), events)) state.SkipWithError("decode failed");
            deltas += events.size();
            events.clear();
        }
        if (!decoder.finish(events)) state.SkipWithError("finish failed");
        benchmark::DoNotOptimize(events.data());
        events.clear();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
    state.counters["deltas/s"] = benchmark::Counter(double(deltas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Request to last event for a 2,000-delta reply from the loopback server,
// sent in 100 pieces as a service would flush them.
void BM_StreamedRequest(benchmark::State& state) {
    constexpr int kDeltas = 2000;
    sse::Body body;
    for (int i = 0; i < kDeltas; ++i) body.text("token" + std::to_string(i) + " ");
    body.finish("stop").usage(100, kDeltas, 100 + kDeltas).done();
    const auto pieces = sse::split_every(body.str(), body.str().size() / 100 + 1);

    orvik::test::LoopbackServer server;
    server.set_handler([&](const orvik::test::RecordedRequest&) { return orvik::test::ScriptedResponse::sse(pieces); });
    const orvik::deepseek::DeepSeekClient client({"sk-bench", "deepseek-v4-flash", server.base_url()});
    orvik::provider::ChatRequest request;
    request.messages = {orvik::Message::user("hi")};
    for (auto _ : state) {
        auto stream = client.stream(request);
        int seen = 0;
        while (auto item = stream->next()) {
            if (!*item) state.SkipWithError("stream failed");
            seen += (*item)->is<ProviderEvent::TextDelta>();
        }
        if (seen != kDeltas) state.SkipWithError("deltas missing");
    }
    state.counters["per_delta"] =
        benchmark::Counter(kDeltas, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamedRequest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
