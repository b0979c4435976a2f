// One streamed reply whose single text delta is 50 MB, from the loopback server through
// `orvik serve` to the end of the turn, and the turn after it that sends the reply back:
// throughput and the process's peak memory.
// Targets: 100 MB/s, peak RSS at most three times the reply's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "orvik_process.hpp"
#include "provider/deepseek/client.hpp"
#include "provider/deepseek/stream_chunk.hpp"
#include "support/loopback_server.hpp"
#include "support/sse_script.hpp"

namespace {

using namespace orvik::bench;
using Clock = std::chrono::steady_clock;
namespace sse = orvik::test::sse;

constexpr std::size_t kReplyBytes = 50u << 20;
constexpr int kRuns = 3;

// Prose-like text with line breaks and quotes, so the JSON forms carry escapes.
std::string reply_text() {
    constexpr std::string_view line = "The \"quick\" brown fox jumps over the lazy dog; 0123456789 and more text.\n";
    std::string text;
    text.reserve(kReplyBytes + line.size());
    while (text.size() < kReplyBytes) text.append(line);
    text.resize(kReplyBytes);
    return text;
}

// The server's side of the reply in 64 KB chunks, and this process's freed blocks kept for
// reuse: first touches of fresh memory are slow on some machines, and the figure is orvik's.
std::vector<std::string> reply_pieces() {
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
    return sse::split_every(sse::Body().text(reply_text()).finish("stop").usage(900, 12'000'000).done().str(),
                            64 << 10);
}

// Reads the child's output until `marker` appears, keeping only enough to find it across reads.
bool read_until(int fd, std::string_view marker, std::size_t& total) {
    std::string window;
    static char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        total += std::size_t(n);
        window.append(buf, std::size_t(n));
        if (window.find(marker) != std::string::npos) return true;
        if (window.size() > marker.size()) window.erase(0, window.size() - marker.size());
    }
}

// Closes serve's input, drains what it still writes and reaps it: true when it exited 0.
bool end_serve(const Child& child) {
    ::close(child.in);
    char drain[4096];
    while (::read(child.out, drain, sizeof drain) > 0) {
    }
    ::close(child.out);
    return finished_ok(child.pid);
}

// `turns` turns of the same reply in one `serve` process, each in a session of its own and
// from its command to `_done`; the last one is timed. The first includes the process's start.
void serve_large_replies(benchmark::State& state, int turns) {
    const char* binary = orvik_binary(state);
    if (!binary) return;
    const auto pieces = reply_pieces();
    orvik::test::LoopbackServer server;
    Workspace ws(server.base_url(), "large-reply");
    long peak_rss_kb = 0;
    std::size_t output_bytes = 0;
    std::vector<double> seconds;
    for (auto _ : state) {
        // Built before the clock starts: copying the reply is the server's work, not orvik's.
        for (int turn = 0; turn < turns; ++turn) server.enqueue(orvik::test::ScriptedResponse::sse(pieces));
        const Child child = spawn({binary, "serve"}, ws.envp, ws.dir.string(), true);
        auto start = Clock::now();
        bool finished = true;
        for (int turn = 0; turn < turns && finished; ++turn) {
            if (turn > 0) {
                // A fresh session, so the request does not carry the earlier reply back.
                const std::string fresh = R"({"cmd":"new_session"})"
                                          "\n";
                (void)!::write(child.in, fresh.data(), fresh.size());
                finished = read_until(child.out, "\"_session_new\"", output_bytes);
                start = Clock::now();
            }
            const std::string command = R"({"cmd":"run","prompt":"say a lot"})"
                                        "\n";
            (void)!::write(child.in, command.data(), command.size());
            output_bytes = 0;
            finished = read_until(child.out, "\"_done\"", output_bytes);
        }
        const auto end = Clock::now();
        // Read while the child waits for its next command; the turns are over.
        peak_rss_kb = std::max(peak_rss_kb, peak_rss_kb_of(child.pid));
        const bool exited_ok = end_serve(child);
        if (!exited_ok || !finished) {
            state.SkipWithError("serve did not finish the turn");
            break;
        }
        seconds.push_back(std::chrono::duration<double>(end - start).count());
        state.SetIterationTime(seconds.back());
    }
    const double mb = double(kReplyBytes) / double(1 << 20);
    state.counters["reply_MB"] = mb;
    state.counters["MB_per_s"] = median(seconds) > 0 ? mb / median(seconds) : 0;
    state.counters["peak_rss_MB"] = double(peak_rss_kb) / 1024.0;
    state.counters["rss_per_reply"] = double(peak_rss_kb) / 1024.0 / mb;
    state.counters["output_MB"] = double(output_bytes) / double(1 << 20);
}

void BM_ServeOneLargeDelta(benchmark::State& state) { serve_large_replies(state, 1); }
BENCHMARK(BM_ServeOneLargeDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// The daemon's steady state: the second reply of a process, in a new session, into memory
// the first one has already faulted in.
void BM_ServeSecondLargeDelta(benchmark::State& state) { serve_large_replies(state, 2); }
BENCHMARK(BM_ServeSecondLargeDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// The turn after a large reply, in the same session: its request carries the reply's text
// back, and the answer is short. Timed from its command to `_done`; the peak memory is the
// process's over both turns.
void BM_ServeRequestAfterLargeReply(benchmark::State& state) {
    const char* binary = orvik_binary(state);
    if (!binary) return;
    const auto pieces = reply_pieces();
    const auto short_reply = sse::split_every(sse::Body().text("noted").finish("stop").usage(9, 1).done().str(), 64 << 10);
    orvik::test::LoopbackServer server;
    std::atomic<std::size_t> request_bytes = 0;
    // The large reply is queued before each run, so its copy is not timed; the handler
    // answers the request after it.
    server.set_handler([&](const orvik::test::RecordedRequest& request) {
        request_bytes = request.body.size();
        return orvik::test::ScriptedResponse::sse(short_reply);
    });
    Workspace ws(server.base_url(), "large-reply-follow-up");
    long peak_rss_kb = 0;
    std::vector<double> seconds;
    for (auto _ : state) {
        server.enqueue(orvik::test::ScriptedResponse::sse(pieces));
        const Child child = spawn({binary, "serve"}, ws.envp, ws.dir.string(), true);
        std::size_t output_bytes = 0;
        const std::string first = R"({"cmd":"run","prompt":"say a lot"})"
                                  "\n";
        (void)!::write(child.in, first.data(), first.size());
        bool finished = read_until(child.out, "\"_done\"", output_bytes);
        const auto start = Clock::now();
        const std::string next = R"({"cmd":"run","prompt":"and now?"})"
                                 "\n";
        (void)!::write(child.in, next.data(), next.size());
        finished = finished && read_until(child.out, "\"_done\"", output_bytes);
        const auto end = Clock::now();
        peak_rss_kb = std::max(peak_rss_kb, peak_rss_kb_of(child.pid));
        const bool exited_ok = end_serve(child);
        if (!exited_ok || !finished || request_bytes <= kReplyBytes) {
            state.SkipWithError("serve did not send the reply back and finish the turn");
            break;
        }
        seconds.push_back(std::chrono::duration<double>(end - start).count());
        state.SetIterationTime(seconds.back());
    }
    const double mb = double(kReplyBytes) / double(1 << 20);
    state.counters["request_MB"] = double(request_bytes.load()) / double(1 << 20);
    state.counters["MB_per_s"] = median(seconds) > 0 ? mb / median(seconds) : 0;
    state.counters["peak_rss_MB"] = double(peak_rss_kb) / 1024.0;
    state.counters["rss_per_reply"] = double(peak_rss_kb) / 1024.0 / mb;
}
BENCHMARK(BM_ServeRequestAfterLargeReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// The same reply through the HTTP client and the stream decoder alone, in this process.
void BM_ClientOneLargeDelta(benchmark::State& state) {
    const auto pieces = reply_pieces();
    orvik::test::LoopbackServer server;
    server.set_handler([&](const orvik::test::RecordedRequest&) { return orvik::test::ScriptedResponse::sse(pieces); });
    const orvik::deepseek::DeepSeekClient client({"sk-bench", "deepseek-v4-flash", server.base_url()});
    orvik::provider::ChatRequest request;
    request.messages = {orvik::Message::user("hi")};
    for (auto _ : state) {
        auto stream = client.stream(request);
        std::size_t text = 0;
        while (auto item = stream->next()) {
            if (!*item) state.SkipWithError("stream failed");
            if (const auto* delta = std::get_if<orvik::provider::ProviderEvent::TextDelta>(&(*item)->kind))
                text += delta->text.size();
        }
        if (text != kReplyBytes) state.SkipWithError("text missing");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kReplyBytes));
}
BENCHMARK(BM_ClientOneLargeDelta)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// The reply's body through the stream decoder alone, in the pieces the server sends.
void BM_DecodeLargeDelta(benchmark::State& state) {
    const auto pieces = reply_pieces();
    for (auto _ : state) {
        orvik::deepseek::StreamDecoder decoder;
        std::vector<orvik::provider::ProviderEvent> events;
        for (const auto& piece : pieces)
            if (!decoder.feed(piece, events)) state.SkipWithError("decode failed");
        if (!decoder.finish(events)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kReplyBytes));
}
BENCHMARK(BM_DecodeLargeDelta)->Unit(benchmark::kMillisecond)->Iterations(5);

// The reply's text written as one JSON string in serve's pieces, to a sink: the work of
// each of the three output lines that carry it.
void BM_WriteLargeTextInPieces(benchmark::State& state) {
    const std::string text = reply_text();
    std::size_t written = 0;
    for (auto _ : state) {
        orvik::json::PieceWriter writer(64 << 10, [&](std::string_view piece) { written += piece.size(); });
        writer.string(text);
        writer.finish();
    }
    benchmark::DoNotOptimize(written);
    state.SetBytesProcessed(std::int64_t(state.iterations() * kReplyBytes));
}
BENCHMARK(BM_WriteLargeTextInPieces)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
