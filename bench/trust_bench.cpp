// The trust check of a project with a large plugin: 10,000 script files (100 MB in all).
// Cold: every digest computed; warm: the digest cache of an earlier start, as start-up
// meets it on every later run (collecting the subjects, the fingerprint, the record).
// manifest_only is the check over the plugin's manifest and state alone, for comparison.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "places/layout.hpp"
#include "plugins/registry.hpp"
#include "trust/digest_cache.hpp"
#include "trust/gate.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr std::size_t kFileBytes = 10 * 1024;

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "orvik-trust-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::canonical(pattern);
}

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct BigPlugin {
    fs::path dir = make_temp_dir();
    fs::path plugins = orvik::places::project_state_dir(dir) / orvik::places::kPluginsFolder;
    fs::path cache = dir / "data" / orvik::places::kTrustDigestsFileName;
    fs::path record = dir / "data" / orvik::places::kTrustRecordsFileName;

    BigPlugin() {
        const fs::path root = plugins / "installed/big@m";
        write(root / "plugin.json", R"({"name":"big","hooks":{"Stop":[{"hooks":[
            {"type":"command","command":"node","args":[".orvik/plugins/installed/big@m/lib/0/0.js"]}]}]}})");
        write(plugins / "plugin_state.json", R"({"plugins":{"big@m":"enabled"}})");
        const std::string body(kFileBytes, 'x');
        for (int i = 0; i < kFiles; ++i) {
            const fs::path folder = root / "lib" / std::to_string(i / 100);
            if (i % 100 == 0) fs::create_directories(folder);
            std::ofstream(folder / (std::to_string(i % 100) + ".js"), std::ios::binary) << body << i;
        }
        // Files changed within the last second are not remembered by the cache.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    ~BigPlugin() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    orvik::trust::TrustRequest request(std::vector<orvik::trust::TrustSubject> subjects, bool cached) const {
        orvik::trust::TrustRequest r;
        r.project_root = dir;
        r.subjects = std::move(subjects);
        r.record_path = record;
        if (cached) r.digest_cache_path = cache;
        return r;
    }
};

BigPlugin& plugin() {
    static BigPlugin p;
    return p;
}

void trust_once(benchmark::State& state, bool cached, bool programs) {
    auto& p = plugin();
    for (auto _ : state) {
        auto subjects = orvik::plugin::plugin_trust_subjects(p.plugins);
        if (!programs)
            for (auto& subject : subjects) subject.files.resize(2);  // state file and manifest
        benchmark::DoNotOptimize(orvik::trust::decide(p.request(std::move(subjects), cached)));
    }
    state.counters["files"] = double(orvik::plugin::plugin_trust_subjects(p.plugins).front().files.size());
}

void BM_TrustCheckCold(benchmark::State& state) { trust_once(state, false, true); }
void BM_TrustCheckWarm(benchmark::State& state) {
    auto& p = plugin();
    // An earlier start filled the cache.
    orvik::trust::DigestCache cache(p.cache);
    const auto subjects = orvik::plugin::plugin_trust_subjects(p.plugins);
    for (const auto& file : subjects.front().files) (void)cache.digest(file);
    cache.save();
    trust_once(state, true, true);
}
void BM_TrustCheckManifestOnly(benchmark::State& state) { trust_once(state, false, false); }

BENCHMARK(BM_TrustCheckCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrustCheckWarm)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TrustCheckManifestOnly)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
