// Page evaluation, the readiness wait and the page summary.
#include "browser/session.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "browser/page_scripts.hpp"
#include "browser/profile.hpp"
#include "browser/util.hpp"
#include "http/url.hpp"
#include "json/strict_reader.hpp"
#include "tool/harness_tags.hpp"
#include "util/truncate.hpp"

namespace orvik::browser {

// Tries the reply in a fixed order: an exception first, then a value, then the fallback error.
// Only the presence of "value" is tested, so a script that yields null succeeds with JSON null.
Result<nlohmann::json> decode_js_result(const nlohmann::json& result) {
    if (result.is_object()) {
        // Checked before "result", because a script that throws still gets a "result" describing
        // the thrown object, which would otherwise pass for its answer.
        if (const auto details = result.find("exceptionDetails"); details != result.end()) {
            // The replace handler matters here: with its default setting dump throws on invalid
            // UTF-8, and the details can quote text from the page.
            return std::unexpected(
                browser_io_error(fmt::format("browser JavaScript failed: {}",
                                             details->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
        }
        const auto inner = result.find("result");
        if (inner != result.end() && inner->is_object()) {
            if (const auto value = inner->find("value"); value != inner->end()) {
                // Scripts that return text must therefore encode it as JSON: a value of "[1,2]"
                // becomes an array, while a bare word such as hello is reported as invalid JSON.
                if (!value->is_string()) return *value;
                // The page may have replaced JSON.stringify with anything.
                auto parsed = orvik::json::parse_strict(value->get_ref<const std::string&>(), orvik::json::kOutsideText);
                if (!parsed)
                    return std::unexpected(browser_io_error(
                        fmt::format("browser JavaScript returned invalid JSON: {}", parsed.error().to_string())));
                return std::move(*parsed);
            }
        }
    }
    // Reached when the script evaluates to undefined, since the reply then has a "result" object
    // without a "value", and when the reply has no usable "result" at all.
    return std::unexpected(browser_io_error("browser JavaScript did not return a value"));
}

namespace {

constexpr std::string_view kWorldName = "orvik";
constexpr std::size_t kSummaryTextLimit = 4000;
// Also bounds the work of keep_site_data_within, which sends one usage query per remembered
// origin.
constexpr std::size_t kMaxVisitedOrigins = 256;
// A page that moves on as its world is made (a redirect, a script) gets a few tries.
constexpr int kWorldAttempts = 5;

// A context that died with its document: the world is made again for the new one.
bool is_gone_context(const AgentError& error) {
    // The match is on the wording of the browser's error, so a message phrased differently ends
    // run_script's retries at once.
    const auto text = error.display();
    return text.find("uniqueContextId not found") != std::string::npos ||
           text.find("Cannot find context with specified id") != std::string::npos;
}

// The page is between renderers (a cross-site navigation swaps its process): it is back shortly.
bool is_detached_page(const AgentError& error) {
    return error.display().find("Not attached to an active page") != std::string::npos;
}

// Null means the parent is not an object or lacks the key; a key holding JSON null still gives a
// pointer. The pointer refers into the parent, which must outlive it unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Cuts first and defuses second, so the limit counts the page's own text and the tags are looked
// for in exactly what is left after the cut.
nlohmann::json page_text_within(const nlohmann::json& value, std::size_t limit) {
    if (!value.is_string()) return value;
    return tool::defuse_harness_tags(util::truncate_utf16_units(value.get_ref<const std::string&>(), limit));
}

// Keeps the world's id in script_world between calls, so a new world is made only when none is
// known or the known one has died. `params` is taken by value because the expression and the
// context id are written into it.
Result<nlohmann::json> BrowserSession::run_script(std::string_view expression, nlohmann::json params,
                                                  std::stop_token stop) {
    params["expression"] = std::string(expression);
    for (int attempt = 0;; ++attempt) {
        // The context can still die between this check and the evaluation, which is why the error
        // is examined again below.
        if (!script_world || !cdp.is_live_context(*script_world)) {
            script_world.reset();
            auto tree = cdp_call(cdp, "Page.getFrameTree", nlohmann::json::object(), stop);
            if (!tree) return std::unexpected(tree.error());
            const auto* frame_tree = member(*tree, "frameTree");
            const auto* frame = frame_tree ? member(*frame_tree, "frame") : nullptr;
            const auto* frame_id = frame ? member(*frame, "id") : nullptr;
            if (!frame_id || !frame_id->is_string())
                return std::unexpected(browser_io_error("browser page has no main frame"));
            auto world = cdp_call(cdp, "Page.createIsolatedWorld", {{"frameId", *frame_id}, {"worldName", kWorldName}},
                                  stop);
            if (!world) return std::unexpected(world.error());
            const auto* context_id = member(*world, "executionContextId");
            // Trades the numeric id from the reply for the unique one the client recorded; a
            // missing or non-integer id ends in the same error as an unknown one.
            auto unique = context_id && context_id->is_number_integer()
                              ? cdp.isolated_context(context_id->get<std::int64_t>())
                              : std::nullopt;
            // Without the unique id a numeric one could name a context of another process.
            if (!unique) return std::unexpected(browser_io_error("browser did not announce orvik's script world"));
            script_world = std::move(unique);
        }
        params["uniqueContextId"] = *script_world;
        auto result = cdp_call(cdp, "Runtime.evaluate", params, stop);
        // With kWorldAttempts at 5, attempt runs from 0 to 4, so the script is sent at most five
        // times. A script that throws is not sent again: its exception arrives inside a successful
        // reply, for decode_js_result to report.
        if (result || attempt + 1 >= kWorldAttempts || !is_gone_context(result.error())) return result;
        script_world.reset();
    }
}

Result<nlohmann::json> BrowserSession::evaluate(std::string_view expression, std::stop_token stop) {
    auto result = run_script(expression, {{"returnByValue", true}, {"awaitPromise", true}}, stop);
    if (!result) return std::unexpected(result.error());
    return decode_js_result(*result);
}

// Retries only the detached-page error; any other failure, a stop request or the fifth attempt
// returns the last answer as it stands.
Result<nlohmann::json> BrowserSession::navigation_history(std::stop_token stop) {
    for (int attempt = 0;; ++attempt) {
        auto history = cdp_call(cdp, "Page.getNavigationHistory", nlohmann::json::object(), stop);
        if (history || attempt + 1 >= kWorldAttempts || !is_detached_page(history.error()) || stop.stop_requested())
            return history;
        // The pause doubles each time: 50, 100, 200 and 400 ms, at most 750 ms in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
    }
}

Result<BrowserSession::PageEntry> BrowserSession::current_entry(std::stop_token stop) {
    auto history = navigation_history(stop);
    if (!history) return std::unexpected(history.error());
    const auto* index = member(*history, "currentIndex");
    const auto* entries = member(*history, "entries");
    // The type checks come before the reads, because get and size are meaningful only on the right
    // types. With two entries the index must be 0 or 1; an empty list rejects every index.
    if (!index || !index->is_number_integer() || !entries || !entries->is_array() || index->get<std::int64_t>() < 0 ||
        std::size_t(index->get<std::int64_t>()) >= entries->size())
        return std::unexpected(browser_io_error("browser reported no current history entry"));
    const auto& entry = (*entries)[std::size_t(index->get<std::int64_t>())];
    // A missing or non-string field becomes an empty string, so an incomplete entry does not fail
    // the call.
    const auto text = [&](const char* key) {
        const auto* value = member(entry, key);
        return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    return PageEntry{text("url"), tool::defuse_harness_tags(text("title"))};
}

// Uses run_script rather than evaluate, so the script's value is not decoded: only a failed
// command is an error.
Result<void> BrowserSession::wait_until_ready(std::stop_token stop) {
    auto result = run_script(kReadyStateScript, {{"awaitPromise", true}, {"returnByValue", true}, {"timeout", 6000}}, stop);
    if (!result) return std::unexpected(result.error());
    return {};
}

Result<nlohmann::json> BrowserSession::page_summary(std::stop_token stop) {
    auto page = evaluate(kPageSummaryScript, stop);
    if (!page) return std::unexpected(page.error());
    auto entry = current_entry(stop);
    if (!entry) return std::unexpected(entry.error());
    // A key the page script did not supply shows up as null in the summary instead of failing it.
    const auto copied = [&](const char* key) -> nlohmann::json {
        const auto* value = member(*page, key);
        return value ? *value : nlohmann::json();
    };
    return nlohmann::json{{"allowed_domains", allowed_domains},
                          {"browser_session_id", id},
                          {"prohibited_domains", prohibited_domains},
                          {"ready_state", copied("ready_state")},
                          {"text_preview", page_text_within(copied("text_preview"), kSummaryTextLimit)},
                          {"title", std::move(entry->title)},
                          {"url", std::move(entry->url)},
                          {"viewport", {{"height", viewport_height}, {"width", viewport_width}}}};
}

void BrowserSession::note_visited(std::string_view url) {
    const auto parsed = http::parse_url(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return;
    std::string origin = parsed->scheme + "://" + parsed->host;
    if (parsed->port) origin += ":" + std::to_string(*parsed->port);
    // A repeat visit leaves the origin where it is, so the order is that of first visits.
    if (std::find(visited_origins.begin(), visited_origins.end(), origin) != visited_origins.end()) return;
    // An origin dropped here is no longer a candidate for clearing.
    if (visited_origins.size() >= kMaxVisitedOrigins) visited_origins.erase(visited_origins.begin());
    visited_origins.push_back(std::move(origin));
}

void BrowserSession::keep_site_data_within(std::uint64_t quota_bytes, std::stop_token stop) {
    const std::uint64_t bytes = site_data_bytes(artifact_dir);
    if (bytes <= quota_bytes) return;
    // The stores shrink on disk only when they are compacted, later: after a
    // clearing, only what grew since counts.
    if (site_data_after_clearing && bytes < *site_data_after_clearing + quota_bytes / 4) return;
    // Chromium's usage figure leaves Local Storage out: origins it cannot tell apart go oldest first.
    std::vector<std::pair<double, std::string>> ranked;
    for (const auto& origin : visited_origins) {
        auto usage = cdp_call(cdp, "Storage.getUsageAndQuota", {{"origin", origin}}, stop);
        const auto* used = usage ? member(*usage, "usage") : nullptr;
        // A failed query counts as zero usage, so the origin stays in the list but ranks behind
        // those with a known figure.
        ranked.emplace_back(used && used->is_number() ? used->get<double>() : 0.0, origin);
    }
    // The sort must be stable: origins with equal usage keep the oldest-first order of
    // visited_origins.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [used, origin] : ranked) {
        if (stop.stop_requested()) break;
        if (!cdp_call(cdp, "Storage.clearDataForOrigin", {{"origin", origin}, {"storageTypes", "all"}}, stop)) continue;
        // Measured again after each successful clearing, so the remaining origins keep their data
        // once the total fits.
        if (site_data_bytes(artifact_dir) <= quota_bytes) break;
    }
    // Recorded however the loop ended, even after a stop or with the folders still too large, and
    // becomes the baseline for the growth check on the next call.
    site_data_after_clearing = site_data_bytes(artifact_dir);
}

}  // namespace orvik::browser
