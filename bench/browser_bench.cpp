// Managed Chromium: cold start (BrowserStart to the first page summary) and a warm Navigate + State.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "browser/lifecycle_tools.hpp"
#include "browser/manager.hpp"
#include "browser/page_tools.hpp"
#include "support/chromium.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace orvik;
using nlohmann::json;

// Times real browser tool calls against pages served from a loopback server. Bench holds what the
// benchmarks share: the scratch folders, the site and a tool context whose environment names the
// Chromium wrapper. The cold benchmark builds a new manager in each iteration and times start plus
// navigate, while the warm ones open the page once before the loop and then repeat navigate and
// state on one manager. Both leave at the first failed tool result, which check reports.
constexpr std::string_view kPage = R"(<!doctype html><title>Bench</title><body><h1>Bench page</h1>
<input name="q" placeholder="Search"><button>Go</button><a href="/other">Other</a><p>Some text to summarise.</p></body>)";

// A fresh folder under $TMPDIR, removed afterwards.
struct ScratchDir {
    std::filesystem::path dir;
    explicit ScratchDir(const char* prefix) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        dir = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::temp_directory_path();
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    const std::filesystem::path& path() const { return dir; }
};

// A page that loads 100 small images from its own origin.
std::string page_with_subresources() {
    std::string page = "<!doctype html><title>Many</title><body><p>Many resources.</p>";
    for (int i = 0; i < 100; ++i) page += "<img src='/img/" + std::to_string(i) + ".svg' width=8 height=8>";
    return page + "</body>";
}

struct Bench {
    ScratchDir bin{"chromium-wrapper"};
    ScratchDir project{"browser-bench"};
    test::LoopbackServer site;
    // Initialised from bin.path(), so bin has to stay declared above it. When this is empty the
    // benchmarks skip themselves.
    std::optional<std::filesystem::path> chromium = test::write_offline_chromium(bin.path());
    tool::ToolContext context;
    Bench() {
        // Matched from the most specific target down: images, then "/many", then the plain page
        // for every other path, so no request the browser makes by itself meets a missing answer.
        site.set_handler([](const test::RecordedRequest& request) {
            if (request.target.starts_with("/img/"))
                return test::ScriptedResponse::text(200, "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml");
            if (request.target == "/many") return test::ScriptedResponse::text(200, page_with_subresources(), "text/html");
            return test::ScriptedResponse::text(200, std::string(kPage), "text/html");
        });
        context.cwd = project.path();
        context.session_id = "bench";
        if (chromium) context.env["ORVIK_CHROME_PATH"] = chromium->string();
    }
};

// On failure this marks the run as skipped with the tool's error text. Callers must then return at
// once, because the timing loop may not go on after SkipWithError.
bool check(benchmark::State& state, const Result<json>& result) {
    if (result) return true;
    state.SkipWithError(result.error().display().c_str());
    return false;
}

void BM_BrowserColdStart(benchmark::State& state) {
    Bench bench;
    if (!bench.chromium) return state.SkipWithError("chromium is not installed");
    int n = 0;
    for (auto _ : state) {
        // A new manager per iteration keeps a browser started earlier from being reused, which
        // would turn the cold figure into a warm one.
        auto manager = std::make_shared<browser::BrowserManager>(browser::LaunchLimits{}, test::offline_resolve);
        browser::BrowserStartTool start(manager);
        browser::BrowserNavigateTool navigate(manager);
        browser::BrowserCloseTool close(manager);
        // The counter gives each iteration its own session: cold-0, cold-1 and so on up to cold-4
        // for five iterations.
        const json id = {{"browser_session_id", "cold-" + std::to_string(n++)}};
        json args = id;
        args["no_sandbox"] = true;
        if (!check(state, start.execute(args, bench.context))) return;
        args = id;
        args["url"] = bench.site.url("/");
        if (!check(state, navigate.execute(args, bench.context))) return;
        // Closing is kept out of the figure. The clock has to run again before the iteration ends,
        // as the library expects a running timer there.
        state.PauseTiming();
        (void)close.execute(id, bench.context);
        state.ResumeTiming();
    }
}
// Wall time is used because Chromium works in processes of its own, whose CPU time this thread's
// clock would not show.
BENCHMARK(BM_BrowserColdStart)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A warm Navigate + State of `path` on the bench site.
void warm_navigate_and_state(benchmark::State& state, const char* path) {
    Bench bench;
    if (!bench.chromium) return state.SkipWithError("chromium is not installed");
    auto manager = std::make_shared<browser::BrowserManager>(browser::LaunchLimits{}, test::offline_resolve);
    browser::BrowserNavigateTool navigate(manager);
    browser::BrowserStateTool page_state(manager);
    browser::BrowserCloseTool close(manager);
    // No start tool is called here, so the first navigate carries no_sandbox itself.
    const json go = {{"url", bench.site.url(path)}, {"no_sandbox", true}};
    // Runs before the loop, where the clock is not yet running, so the launch is left out of the
    // warm figure.
    if (!check(state, navigate.execute(go, bench.context))) return;
    for (auto _ : state) {
        if (!check(state, navigate.execute(go, bench.context))) return;
        if (!check(state, page_state.execute(json::object(), bench.context))) return;
    }
    (void)close.execute(json::object(), bench.context);
}

void BM_BrowserWarmNavigateAndState(benchmark::State& state) { warm_navigate_and_state(state, "/"); }
BENCHMARK(BM_BrowserWarmNavigateAndState)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

void BM_BrowserWarmNavigateAndStateHundredResources(benchmark::State& state) { warm_navigate_and_state(state, "/many"); }
BENCHMARK(BM_BrowserWarmNavigateAndStateHundredResources)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
