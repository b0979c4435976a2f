// The memory store at 1,000 entries: opening it (load plus the start-up maintenance) and one relevance search;
// and the start-up maintenance of a store whose 10,000 entries are all deprecated (as a repository can ship it);
// at 10,000 entries a turn's search (target under 5 ms) and an opening through the index cache.
// Targets: open under 50 ms, a search under 1 ms, archiving the 10,000 under 2 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <chrono>
#include <optional>

#include "memory/entry_file.hpp"
#include "memory/index.hpp"
#include "memory/store.hpp"
#include "places/layout.hpp"
#include "memory_entries.hpp"

namespace {

using namespace orvik::memory;
using orvik::bench::kWords;
using orvik::bench::write_entries;

constexpr int kEntries = 1000;
// A root of kEntries entry files across the five folders, 20 of them
// auto-learned commands, so the start-up maintenance plans and archives nothing.
class Fixture {
public:
    Fixture() {
        auto index = MemoryIndex::load(root());
        for (int i = 0; i < kEntries; ++i) {
            MemoryEntry e;
            const auto w = [&](int k) { return std::string(kWords[(i * 7 + k * 3) % 20]); };
            e.name = fmt::format("{}-{}-{}", w(0), w(1), i);
            e.description = fmt::format("How to {} the {} with {} ({})", w(2), w(3), w(4), i);
            e.category = kAllCategories[i % 5];
            e.tags = {w(5), w(6), i < 20 ? "auto-learned" : "manual"};
            e.created = "1765000000";
            e.updated = std::to_string(1765000000 + i);
            e.times_used = static_cast<std::uint32_t>(i % 4);
            e.confidence = "medium";
            e.body = fmt::format(
                "Run `{} {}` from the project root, then check the {} output.\n\n"
                "Notes: the {} step needs the {} cache; see also {} and {}.",
                w(7), w(8), w(9), w(10), w(11), w(12), w(13));
            if (!index.save(e)) std::abort();
        }
    }
    ~Fixture() { std::filesystem::remove_all(dir_); }
    MemoryRoot root() const { return {dir_, orvik::places::project_state_relative(orvik::places::kMemoryFolder)}; }

private:
    static std::filesystem::path make_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-memory-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }
    std::filesystem::path dir_ = make_dir();
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_OpenWithStartupMaintenance(benchmark::State& state) {
    const auto root = fixture().root();
    for (auto _ : state) {
        auto store = MemoryStore::open(root);
        auto report = store->apply_maintenance({20, std::nullopt, true});
        if (!report || report->archived_count != 0) state.SkipWithError("maintenance archived something");
        benchmark::DoNotOptimize(store);
    }
}

void BM_SearchRelevant(benchmark::State& state) {
    auto store = MemoryStore::open(fixture().root());
    for (auto _ : state) {
        auto found = store->search_relevant("how do I run the docker build and deploy tests", 5, 0.1);
        benchmark::DoNotOptimize(found);
    }
}

void BM_ArchiveTenThousandDeprecated(benchmark::State& state) {
    constexpr int kDeprecated = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-memory-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        const MemoryRoot root{pattern, orvik::places::project_state_relative(orvik::places::kMemoryFolder)};
        write_entries(root, kDeprecated, MemoryStatus::Deprecated);
        state.ResumeTiming();
        auto store = MemoryStore::open(root);
        auto report = store->apply_maintenance({20, std::nullopt, true});
        if (!report || report->archived_count != kDeprecated) state.SkipWithError("not everything was archived");
        state.PauseTiming();
        store.reset();
        std::filesystem::remove_all(pattern);
        state.ResumeTiming();
    }
}

// A root of 10,000 working entries, made once.
const MemoryRoot& ten_thousand_root() {
    static const auto root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-memory-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        const MemoryRoot root{pattern, orvik::places::project_state_relative(orvik::places::kMemoryFolder)};
        write_entries(root, 10000, MemoryStatus::Working);
        return root;
    }();
    return root;
}

// A turn's search over 10,000 entries: the first after opening, a later one, and the first
// after an opening that found the index cache saying what the files say (read in place).
void BM_SearchTenThousand(benchmark::State& state) {
    const auto& root = ten_thousand_root();
    const bool first = state.range(0) != 1;
    std::optional<std::filesystem::path> cache;
    if (state.range(0) == 2) {
        cache = root.base / "cache";
        // Written once the files have settled for a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        MemoryIndex::load(root, cache);
        if (!MemoryIndex::load(root, cache).reads_cache_in_place()) state.SkipWithError("the cache was not read in place");
    }
    auto store = MemoryStore::open(root, cache);
    for (auto _ : state) {
        if (first) {
            state.PauseTiming();
            store = MemoryStore::open(root, cache);
            state.ResumeTiming();
        }
        auto found = store->search_relevant("how do I run the docker build and deploy tests", 5, 0.1);
        benchmark::DoNotOptimize(found);
    }
}

// Opening 10,000 entries whose index cache says what the files say: list, stat, map, check.
void BM_OpenTenThousandCached(benchmark::State& state) {
    const auto& root = ten_thousand_root();
    const auto cache = root.base / "open-cache";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    MemoryIndex::load(root, cache);
    for (auto _ : state) {
        auto index = MemoryIndex::load(root, cache);
        if (!index.reads_cache_in_place()) state.SkipWithError("the cache was not read in place");
        benchmark::DoNotOptimize(index);
    }
}

BENCHMARK(BM_OpenWithStartupMaintenance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRelevant)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchTenThousand)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenTenThousandCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveTenThousandDeprecated)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
