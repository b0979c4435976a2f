// Token counting throughput on a large mixed corpus, and the cost of the first
// count (vocabulary load included) in a fresh process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tokens/count.hpp"

namespace {

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return std::move(buf).str();
}

// C headers from /usr/include plus generated prose, about 10.5 MB.
std::string build_corpus() {
    std::string out;
    out.reserve(11'000'000);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
         it != std::filesystem::recursive_directory_iterator() && out.size() < 8'000'000; it.increment(ec)) {
        if (ec || !it->is_regular_file(ec) || it->path().extension() != ".h") continue;
        out.append(read_whole(it->path()));
    }
    const char* words[] = {"The",
                           "quick",
                           "brown",
                           "fox",
                           "jumps",
                           "over",
                           "lazy",
                           "dogs,",
                           "and",
                           "then",
                           "writes",
                           "documentation.",
                           "\u00dcber",
                           "na\u00efve",
                           "caf\u00e9",
                           "r\u00e9sum\u00e9",
                           "\u65e5\u672c\u8a9e",
                           "\n\n"};
    std::uint32_t s = 1;
    while (out.size() < 10'500'000) {
        s = s * 1664525u + 1013904223u;
        out.append(words[(s >> 8) % std::size(words)]);
        out.push_back(' ');
    }
    return out;
}

// $ORVIK_TOKENS_CORPUS when set (the comparison script passes the file it
// also gives tiktoken), else the built corpus.
const std::string& corpus() {
    static const std::string text = [] {
        const char* path = std::getenv("ORVIK_TOKENS_CORPUS");
        return path ? read_whole(path) : build_corpus();
    }();
    return text;
}

void BM_CountCorpus(benchmark::State& state) {
    const std::string& text = corpus();
    std::uint64_t tokens = 0;
    for (auto _ : state) {
        tokens = orvik::tokens::count_tokens(text);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_CountCorpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Short texts, as the history estimate counts them block by block.
void BM_CountShortBlocks(benchmark::State& state) {
    const std::string block = "Let me read the file `src/main.cpp` and check line 42 for the bug.";
    for (auto _ : state) benchmark::DoNotOptimize(orvik::tokens::count_tokens(block));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_CountShortBlocks);

}  // namespace

int main(int argc, char** argv) {
    // Before anything else touches the vocabulary: the first count loads it.
    // CPU time too: on a busy machine the wall time mostly measures the others.
    const auto cpu_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    const double cpu_start = cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    const auto first = orvik::tokens::count_tokens("int main() { return 0; }");
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("first count (vocabulary load included): %.2f ms (%.2f ms CPU, %llu tokens)\n", elapsed.count(),
                cpu_ms() - cpu_start, static_cast<unsigned long long>(first));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
