// The daemon's memory under large inputs, the real binary against the loopback model: its
// peak (VmHWM) and what it keeps after the turn (VmRSS once `_done` is out) for a 100 MB
// `run` line (without memories, and with some, whose search reads the whole prompt), three
// 10 MB Write turns in one session, and a reasoning stream cut at the reply limit. The idle
// figure is the daemon's after one short turn.
// Targets: peak at most 4 x N + 50 MB for a line or a reply of N bytes; after the turn at
// most 2 x (idle + what the history holds).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "memory_entries.hpp"
#include "orvik_process.hpp"
#include "places/layout.hpp"
#include "provider/deepseek/client.hpp"
#include "support/loopback_server.hpp"
#include "support/sse_script.hpp"

namespace {

using namespace orvik::bench;
namespace sse = orvik::test::sse;
using orvik::test::ScriptedResponse;

constexpr double kMB = double(1 << 20);

// Prose with quotes and line breaks, so its JSON forms carry escapes.
std::string prose(std::size_t bytes) {
    constexpr std::string_view line = "The \"quick\" brown fox jumps over the lazy dog; 0123456789 and more text.\n";
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes) text.append(line);
    text.resize(bytes);
    return text;
}

// One field of /proc/<pid>/status, in KB.
long status_kb(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    return 0;
}

// Starts the peak over from what the process holds now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Reads the child's output until `marker` appears, keeping only enough to find it across reads.
bool read_until(int fd, std::string_view marker) {
    std::string window;
    static char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        window.append(buf, std::size_t(n));
        if (window.find(marker) != std::string::npos) return true;
        if (window.size() > marker.size()) window.erase(0, window.size() - marker.size());
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// Sends `line` from a thread of its own, so a daemon that writes while it reads never
// waits on this one, and reads its output until `marker`.
bool exchange(const Child& child, const std::string& line, std::string_view marker) {
    bool written = false;
    std::thread writer([&] { written = write_all(child.in, line); });
    const bool seen = read_until(child.out, marker);
    writer.join();
    return written && seen;
}

std::string run_line(std::string_view prompt) {
    return nlohmann::json{{"cmd", "run"}, {"prompt", prompt}}.dump() + "\n";
}

const std::string kApprove = R"({"cmd":"_approve","decision":"yes"})"
                             "\n";

ScriptedResponse short_answer() {
    return ScriptedResponse::sse({sse::Body().text("ok").finish("stop").usage(1000, 2).done().str()});
}

struct Figures {
    double idle_mb = 0, peak_mb = 0, after_mb = 0;
};

// A daemon on pipes, warmed by one short turn (the first reply queued); `scenario` then
// drives it and the figures are read once it returns, while the daemon waits for more.
// The project holds `memories` memory entries.
template <class Scenario>
bool measure(benchmark::State& state, orvik::test::LoopbackServer& server, const char* name, Figures& figures,
             Scenario scenario, int memories = 0) {
    const char* binary = orvik_binary(state);
    if (!binary) return false;
    Workspace ws(server.base_url(), name);
    if (memories > 0)
        write_entries({ws.dir, orvik::places::project_state_relative(orvik::places::kMemoryFolder)}, memories,
                      orvik::memory::MemoryStatus::Working);
    const Child child = spawn({binary, "serve"}, ws.envp, ws.dir.string(), true);
    bool ok = exchange(child, run_line("hello"), "\"_done\"");
    figures.idle_mb = double(status_kb(child.pid, "VmRSS:")) / 1024.0;
    reset_peak(child.pid);
    ok = ok && scenario(child);
    figures.peak_mb = double(status_kb(child.pid, "VmHWM:")) / 1024.0;
    figures.after_mb = double(status_kb(child.pid, "VmRSS:")) / 1024.0;
    ::close(child.in);
    char drain[4096];
    while (::read(child.out, drain, sizeof drain) > 0) {
    }
    ::close(child.out);
    ok = finished_ok(child.pid) && ok;
    if (!ok) state.SkipWithError("serve did not finish the turns");
    return ok;
}

void report(benchmark::State& state, const Figures& f, double n_mb, double history_mb) {
    state.counters["idle_rss_MB"] = f.idle_mb;
    state.counters["peak_rss_MB"] = f.peak_mb;
    state.counters["peak_bound_MB"] = 4 * n_mb + 50;
    state.counters["after_rss_MB"] = f.after_mb;
    state.counters["after_bound_MB"] = 2 * (f.idle_mb + history_mb);
}

// (a) One `run` line of 100 MB; the model answers briefly. The history holds the prompt.
// With memories, the turn's memory search scores them against the whole prompt.
void BM_ServeOneHundredMegabyteLine(benchmark::State& state) {
    constexpr std::size_t kPromptBytes = std::size_t(100) << 20;
    const std::string line = run_line(prose(kPromptBytes));
    const int memories = int(state.range(0));
    orvik::test::LoopbackServer server;
    Figures figures;
    for (auto _ : state) {
        server.enqueue(short_answer());  // the warm-up turn's
        server.enqueue(short_answer());
        if (!measure(
                state, server, "memory-line", figures,
                [&](const Child& child) { return exchange(child, line, "\"_done\""); }, memories))
            break;
    }
    report(state, figures, double(line.size()) / kMB, double(kPromptBytes) / kMB);
}
BENCHMARK(BM_ServeOneHundredMegabyteLine)
    ->ArgName("memories")
    ->Arg(0)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// (b) Three turns in one session, each one where the model writes a 10 MB file with Write
// (approved) and then answers. The history holds the three calls' contents.
void BM_ServeThreeTenMegabyteWrites(benchmark::State& state) {
    constexpr std::size_t kContentBytes = std::size_t(10) << 20;
    constexpr int kTurns = 3;
    const std::string content = prose(kContentBytes);
    std::vector<std::vector<std::string>> calls;
    for (int turn = 0; turn < kTurns; ++turn) {
        const std::string arguments =
            nlohmann::json{{"file_path", "big" + std::to_string(turn) + ".txt"}, {"content", content}}.dump();
        calls.push_back(sse::split_every(sse::Body()
                                             .tool_call(0, "call_" + std::to_string(turn), "Write", arguments)
                                             .finish("tool_calls")
                                             .usage(1000, 3'000'000)
                                             .done()
                                             .str(),
                                         64 << 10));
    }
    orvik::test::LoopbackServer server;
    Figures figures;
    for (auto _ : state) {
        server.enqueue(short_answer());
        for (int turn = 0; turn < kTurns; ++turn) {
            server.enqueue(ScriptedResponse::sse(calls[std::size_t(turn)]));
            server.enqueue(short_answer());
        }
        if (!measure(state, server, "memory-write", figures, [&](const Child& child) {
                for (int turn = 0; turn < kTurns; ++turn)
                    if (!exchange(child, run_line("write the file"), "\"_approval_required\"") ||
                        !exchange(child, kApprove, "\"_done\""))
                        return false;
                return true;
            }))
            break;
    }
    report(state, figures, double(kContentBytes) / kMB, double(kTurns * kContentBytes) / kMB);
}
BENCHMARK(BM_ServeThreeTenMegabyteWrites)->Unit(benchmark::kMillisecond)->Iterations(1);

// (c) A reply of reasoning deltas that goes past the reply limit: the client cuts it there
// and the turn fails. Nothing of it stays in the history.
void BM_ServeReasoningCutAtTheLimit(benchmark::State& state) {
    const std::string event = "data: " + sse::reasoning_chunk(prose(64 << 10)).dump() + "\n\n";
    const std::size_t events = orvik::deepseek::kMaxReplyBytes / event.size() + 16;
    const std::vector<std::string> pieces(events, event);
    orvik::test::LoopbackServer server;
    Figures figures;
    for (auto _ : state) {
        server.enqueue(short_answer());
        server.enqueue(ScriptedResponse::sse(pieces));
        if (!measure(state, server, "memory-reasoning", figures,
                     [&](const Child& child) { return exchange(child, run_line("think hard"), "\"_done\""); }))
            break;
    }
    report(state, figures, double(orvik::deepseek::kMaxReplyBytes) / kMB, 0);
}
BENCHMARK(BM_ServeReasoningCutAtTheLimit)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
