// The web tools' hot paths: page-to-text conversion, result-page parsing, and a whole fetch over loopback.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"
#include "web/html_to_text.hpp"
#include "web/search_parsers.hpp"
#include "web/web_fetch.hpp"

namespace {

// A page shaped like a documentation page: nested blocks, inline tags,
// entities, a script and a style block per section, about `bytes` long.
std::string sample_page(std::size_t bytes) {
    std::string page = "<!DOCTYPE html><html><head><title>Docs</title><style>body{margin:0}</style></head><body>";
    for (std::size_t i = 0; page.size() < bytes; ++i) {
        page += fmt::format(
            "<div class=\"section\" id=\"s{0}\"><h2>Section {0}</h2><p>Install with <code>make</code> &amp; run "
            "<a href=\"/x/{0}\">the tool</a>; see <b>notes</b>\tand   more text für alle.</p><ul><li>one</li>"
            "<li>two</li></ul><script>window.track({0}, a < b && c > d);</script></div>\n",
            i);
    }
    return page + "</body></html>";
}

void BM_HtmlToText(benchmark::State& state) {
    const std::string page = sample_page(std::size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(orvik::web::html_to_text(page));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}
BENCHMARK(BM_HtmlToText)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

void BM_ParseResultPages(benchmark::State& state) {
    std::string html = "<html><body><ol>", lite = "<html><body><table>\n";
    for (int i = 0; i < 50; ++i) {
        html += fmt::format(
            "<li class=\"b_algo\"><h2><a href=\"https://example.com/{0}\">Result &amp;amp; {0}</a></h2>"
            "<div class=\"b_caption\"><p>Snippet <strong>{0}</strong> {1}</p></div></li>",
            i, std::string(1500, 'x'));
        lite += fmt::format(
            "<tr><td><a rel=\"nofollow\" href=\"https://example.com/{0}\">Result {0}</a></td></tr>\n"
            "<tr><td><br>{1}</td></tr>\n",
            i, std::string(1500, 'y'));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvik::web::parse_bing_html(html));
        benchmark::DoNotOptimize(orvik::web::parse_duckduckgo_lite(lite));
        benchmark::DoNotOptimize(orvik::web::is_bot_challenge(html));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(html.size() + lite.size()));
}
BENCHMARK(BM_ParseResultPages)->Unit(benchmark::kMicrosecond);

// A DuckDuckGo Lite page of two result lines, `bytes` long in all. The
// hostile page starts each line with a run of blanks, so that every blank of
// the first line begins a long partial match of the second; the control page
// holds words instead.
std::string lite_page(std::size_t bytes, bool hostile) {
    std::string page;
    for (int i = 0; i < 2; ++i) {
        const std::string link =
            fmt::format("<a rel=\"nofollow\" href=\"https://example.com/{0}\">Result {0}</a>", i);
        std::string padding;
        while (padding.size() < bytes / 2 - link.size() - 16) padding += hostile ? "            " : "lorem ipsum ";
        page += padding + link + "\n<br>snippet\n";
    }
    return page;
}

// Scales with the page and stays close to the control page of the same size.
void BM_DuckDuckGoLite(benchmark::State& state) {
    const std::string page = lite_page(std::size_t(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        auto results = orvik::web::parse_duckduckgo_lite(page);
        if (results.size() != 2) state.SkipWithError("expected two results");
        benchmark::DoNotOptimize(results);
    }
    state.SetLabel(state.range(1) != 0 ? "hostile" : "control");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}
BENCHMARK(BM_DuckDuckGoLite)
    ->ArgsProduct({{1 << 20, 2 << 20, 4 << 20}, {0, 1}})
    ->ArgNames({"bytes", "hostile"})
    ->Unit(benchmark::kMillisecond);

// One uncached WebFetch of a 1 MB page from 127.0.0.1: request, body, conversion.
void BM_WebFetchLoopback(benchmark::State& state) {
    orvik::test::LoopbackServer server;
    const std::string page = sample_page(1 << 20);
    server.set_handler([&](const orvik::test::RecordedRequest&) {
        return orvik::test::ScriptedResponse::text(200, page, "text/html");
    });
    for (auto _ : state) {
        orvik::web::WebFetchTool tool;
        auto result = tool.execute({{"url", server.url("/docs")}}, orvik::tool::ToolContext{});
        if (!result) state.SkipWithError(result.error().display().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}
BENCHMARK(BM_WebFetchLoopback)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
