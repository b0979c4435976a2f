// The page tools.
#include "browser/page_tools.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "async/deadline.hpp"
#include "browser/lifecycle_tools.hpp"
#include "browser/page_scripts.hpp"
#include "browser/util.hpp"
#include "places/layout.hpp"
#include "tool/paths.hpp"
#include "places/owned_folders.hpp"
#include "util/owned_dir.hpp"
#include "util/ip_literal.hpp"
#include "http/address_policy.hpp"
#include "web/origin.hpp"
#include "web/own_ports.hpp"

namespace orvik::browser {
namespace {

// How long BrowserBack waits for the history step to take effect before it reads the page anyway.
constexpr std::chrono::seconds kBackCommitWait{5};
// With the 5 s limit above this allows at most about 100 readings of the history for one step
// back.
constexpr std::chrono::milliseconds kBackPoll{50};
// How long the proxy must have refused nothing for an origin before an approval opens it.
constexpr std::chrono::seconds kRefusedQueueQuiet{2};

// The four limits below match the cuts in kElementCollectorScript. The lower of the two sides
// decides, so raising a limit takes a change in both places.
constexpr std::size_t kStateTextLimit = 8000;
constexpr std::size_t kMaxElements = 120;
constexpr std::size_t kElementTextLimit = 300;
constexpr std::size_t kHrefLimit = 2048;

// A missing key and a non-object both give JSON null, so callers can copy optional fields without
// failing on a page's odd answer.
nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nlohmann::json() : *it;
}

// The element list with BrowserState's bounds applied here, not trusted to the page.
nlohmann::json elements_within_limits(nlohmann::json elements) {
    // Anything but an array becomes an empty list, so the result's "elements" has one shape for
    // the reader.
    if (!elements.is_array()) return nlohmann::json::array();
    if (elements.size() > kMaxElements) elements.erase(elements.begin() + kMaxElements, elements.end());
    for (auto& element : elements) {
        if (!element.is_object()) continue;
        // Every field is the page's to fill (an element's tag name too), so each is bounded and defused.
        for (auto& [key, value] : element.items())
            value = page_text_within(value, key == "href" ? kHrefLimit : kElementTextLimit);
    }
    return elements;
}

// Reads an integer argument and falls back when it is absent or of another type: 1.5 and "600"
// both give the fallback. nlohmann keeps parsed non-negative integers as unsigned, so they need
// the range test below.
std::int64_t i64_member_or(const nlohmann::json& arguments, const char* key, std::int64_t fallback) {
    const auto it = arguments.is_object() ? arguments.find(key) : arguments.end();
    if (!arguments.is_object() || it == arguments.end() || !it->is_number_integer()) return fallback;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // Without the test a value such as 9223372036854775808 would turn negative in the
        // conversion.
        return v <= std::uint64_t(INT64_MAX) ? std::int64_t(v) : fallback;
    }
    return it->get<std::int64_t>();
}

// An error means the history could not be read. An empty optional means it was read but held no
// integer index, which BrowserBack takes as nothing to wait for.
Result<std::optional<std::int64_t>> current_history_index(BrowserSession& session, std::stop_token stop) {
    auto history = session.navigation_history(stop);
    if (!history) return std::unexpected(history.error());
    const auto index = member_or_null(*history, "currentIndex");
    if (!index.is_number_integer()) return std::nullopt;
    return index.get<std::int64_t>();
}

}  // namespace

// Gives the addresses an origin leads to. An IP literal is its own single address and needs no
// lookup: "[::1]" loses its brackets and yields "::1". Other hosts go to the manager's resolver.
std::vector<std::string> origin_addresses(const BrowserManager& manager, const web::Origin& origin) {
    const auto& host = origin.host;
    const std::string bare(util::strip_ipv6_brackets(host));
    // inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so 16 serve both calls. Only the return
    // value is used.
    unsigned char raw[16];
    if (::inet_pton(AF_INET, bare.c_str(), raw) == 1 || ::inet_pton(AF_INET6, bare.c_str(), raw) == 1) return {bare};
    return manager.resolve(host);
}

// Resolves the URL's host and leaves the decision to the overload below. A URL without an origin
// also gives nothing, so an empty result does not show that the URL is valid.
std::optional<web::Origin> origin_needing_approval(const BrowserManager& manager, const OriginLedger* ledger,
                                                   std::string_view url) {
    auto origin = browser_origin(url);
    if (!origin) return std::nullopt;
    return origin_needing_approval(*origin, ledger, origin_addresses(manager, *origin));
}

// Decides from addresses the caller has already resolved, so the same list can be shown to the
// user and stored with the approval. A null ledger means no approvals and no refusals are known,
// and the address rules alone decide.
std::optional<web::Origin> origin_needing_approval(const web::Origin& named, const OriginLedger* ledger,
                                                   const std::vector<std::string>& addresses) {
    std::optional<web::Origin> origin = named;
    // Approval is looked at before refusal because the ledger never drops a blocked origin: the
    // other way round, an origin once refused would be asked about on every visit, even after the
    // user approved it.
    if (ledger && ledger->is_approved(*origin)) {
        // The name now leads to a local address it was not approved at: ask again.
        for (const auto& ip : addresses)
            if (!ledger->permits(*origin, ip)) return origin;
        return std::nullopt;
    }
    // The host is judged by itself first, so a local one needs approval even when its lookup gave
    // no address. An origin the proxy has refused before needs it whatever its addresses are.
    if (http::is_local_or_private_host(origin->host) || (ledger && ledger->was_blocked(*origin))) return origin;
    for (const auto& ip : addresses)
        if (http::is_local_or_private_address(ip)) return origin;
    return std::nullopt;
}

std::string local_origin_ask_reason(const web::Origin& origin, const OriginLedger* ledger,
                                    const std::vector<std::string>& addresses) {
    std::string reason =
        fmt::format("browser navigation to the local or private origin `{}` requires approval", origin.text());
    const auto before = ledger ? ledger->approved_addresses(origin) : std::nullopt;
    if (before) {
        reason += fmt::format(" (approved for {}, now {})", before->empty() ? "no address" : fmt::format("{}", fmt::join(*before, ", ")),
                              addresses.empty() ? "no address" : fmt::format("{}", fmt::join(addresses, ", ")));
    }
    return reason;
}

namespace {

// A navigation's check and its execution are matched by session and call.
std::string navigation_key(const nlohmann::json& arguments, const tool::ToolContext& context) {
    // check_permission() and execute() must build the same key, or the answer to the question is
    // not found. The newline keeps the two parts apart, so "a" with "bc" and "ab" with "c" stay
    // different.
    return browser_session_id_arg(arguments, context) + '\n' + context.tool_call_id.value_or("");
}

// Requests a page started before its guard was on may still be under way in
// the browser (queued for the proxy, or sent through a worker's loader the
// new patterns reach late): the origin opens once the proxy has refused none
// of them for a while, counted from the end of the guard when pages or
// workers of other origins are open.
Result<void> drain_refused_queue(const BrowserSession& session, const web::Origin& origin, std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + CdpClient::kCallTimeout;
    // Read once before the loop: pages opened during the wait do not change how the quiet time is
    // counted.
    const bool others_open = !session.cdp.open_targets()->other_sites(origin).empty();
    for (;;) {
        auto last = session.origins->last_refused_at_proxy(origin);
        // Moves the last refusal up to the start at the earliest. With other sites open, a refusal
        // 10 s old still costs the full 2 s wait; without them it lets the origin open at once.
        if (others_open) last = std::max(last.value_or(start), start);
        const auto now = std::chrono::steady_clock::now();
        // Tested before the deadline, so a quiet period that completes just as time runs out still
        // counts as success.
        if (!last || now - *last >= kRefusedQueueQuiet) return {};
        if (now >= deadline)
            return std::unexpected(browser_io_error(fmt::format(
                "`{}` was not opened: requests to it kept coming from a page or worker of the browser", origin.text())));
        // Sleeps only for what is left: after a refusal 500 ms ago that is 1500 ms. Rounding up
        // avoids waking a fraction early. A refusal during the sleep moves the last time on, and
        // the loop waits again.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kRefusedQueueQuiet - (now - *last));
        if (async::sleep_for(wait, stop) == async::SleepResult::Stopped) return std::unexpected(AgentError::cancelled());
    }
}

// What else could ask the origin once it opens: the pages and workers of
// other sites (not approved) the session's browser has. They are held to the
// approval's rule, but the person should know they are there.
std::string other_sites_note(const BrowserManager& manager, const std::string& id, const web::Origin& origin) {
    constexpr std::size_t kShown = 5;
    const auto handle = manager.get(id);
    // No session has started under this id, so it has no open pages to warn about.
    if (!handle) return {};
    auto sites = handle->open_targets()->other_sites(origin);
    // Pages of origins approved before are the person's own choice.
    std::erase_if(sites, [&](const auto& site) { return handle->origins()->is_approved(site.first); });
    if (sites.empty()) return {};
    std::vector<std::string> shown;
    // The list is kept short for the question: of seven sites five are named, followed by "and 2
    // more".
    for (std::size_t i = 0; i < sites.size() && i < kShown; ++i)
        shown.push_back(fmt::format("{} ({})", sites[i].first.text(), fmt::join(sites[i].second, ", ")));
    if (sites.size() > kShown) shown.push_back(fmt::format("and {} more", sites.size() - kShown));
    return fmt::format("; pages or workers of other sites are open in this browser session: {}", fmt::join(shown, ", "));
}

// Null until the session exists, which is the usual case for a first navigation; the callers pass
// that on as "no ledger". The shared pointer keeps the ledger alive if the session ends while the
// check is still using it.
std::shared_ptr<OriginLedger> ledger_of(const BrowserManager& manager, const std::string& id) {
    auto handle = manager.get(id);
    return handle ? handle->origins() : nullptr;
}

}  // namespace

ToolDefinition BrowserNavigateTool::definition() const {
    // Built on the first call and copied out afterwards; initialisation of a function's static is
    // thread-safe in C++.
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        const nlohmann::json string_list = {{"type", "array"}, {"items", {{"type", "string"}}}};
        return {"BrowserNavigate",
                "Navigate a browser session to an http/https URL and return a page summary.",
                {{"type", "object"},
                 {"properties",
                  {{"url", {{"type", "string"}}},
                   {"browser_session_id", {{"type", "string"}}},
                   {"headless", {{"type", "boolean"}}},
                   {"width", {{"type", "integer"}}},
                   {"height", {{"type", "integer"}}},
                   {"allowed_domains", string_list},
                   {"prohibited_domains", string_list}}},
                 {"required", {"url"}}}};
    }();
    return kDefinition;
}

// Refuses a malformed call before any question is put to the user. execute() repeats these tests
// for itself and does not rely on this having run.
Result<void> BrowserNavigateTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    const auto url = arguments.is_object() ? arguments.find("url") : arguments.end();
    if (!arguments.is_object() || url == arguments.end() || !url->is_string())
        return std::unexpected(AgentError::validation("missing string `url`"));
    return validate_browser_url(url->get_ref<const std::string&>());
}

// Collects the reasons to ask and joins them into one question, so the user answers once for a
// local origin and for a missing sandbox together. One of orvik's own ports ends the check with a
// denial; without a reason the call is allowed.
Result<tool::PermissionDecision> BrowserNavigateTool::check_permission(const nlohmann::json& arguments,
                                                                       const tool::ToolContext& context) const {
    std::vector<std::string> reasons;
    // The model writes allowed_domains in the very call it would judge, so
    // the lists are no boundary for this machine and its network.
    if (const auto url = arguments.find("url"); url != arguments.end() && url->is_string()) {
        // Null when the session has not been started yet, so nothing counts as approved or refused
        // before.
        const auto ledger = ledger_of(*manager_, browser_session_id_arg(arguments, context));
        const auto& text = url->get_ref<const std::string&>();
        if (auto named = browser_origin(text)) {
            // Resolved once: the question names these addresses, and the approval holds for them.
            auto addresses = origin_addresses(*manager_, *named);
            const auto origin = origin_needing_approval(*named, ledger.get(), addresses);
            if (origin) {
                // orvik's own ports are never offered for approval.
                if (web::is_own_port(origin->port))
                    return tool::PermissionDecision::deny(fmt::format(
                        "browser navigation to `{}` is refused: port {} on this machine is one of orvik's own",
                        origin->text(), origin->port));
                reasons.push_back(local_origin_ask_reason(*origin, ledger.get(), addresses) +
                                  other_sites_note(*manager_, browser_session_id_arg(arguments, context), *origin));
            }
            // Noted even when nothing needs asking: execute() must tell "checked, no question"
            // from "never checked", since only the latter may approve by itself. The addresses are
            // moved here, after their last use in the reason text.
            manager_->note_navigation_check(navigation_key(arguments, context),
                                            {*named, origin.has_value(), std::move(addresses)});
        }
    }
    // Independent of the URL, so it can be the only reason to ask.
    if (auto reason = no_sandbox_ask_reason(*manager_, arguments, context)) reasons.push_back(*reason);
    if (reasons.empty()) return tool::PermissionDecision::allow();
    return tool::PermissionDecision::ask(fmt::format("{}", fmt::join(reasons, "; ")));
}

// Starts or finds the session, settles whether the origin has to be approved, opens it in the
// order guard, drain, approve, and then navigates and reads the page. A failure before the approve
// step leaves the ledger's approvals as they were.
Result<nlohmann::json> BrowserNavigateTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    const auto url_member = arguments.find("url");
    if (url_member == arguments.end() || !url_member->is_string())
        return std::unexpected(AgentError::validation("missing string `url`"));
    const std::string url = url_member->get<std::string>();
    const auto checked = manager_->take_navigation_check(navigation_key(arguments, context));
    auto started = manager_->get_or_start(arguments, context);
    if (!started) return std::unexpected(started.error());
    // The reference below points into what `held` keeps, so `held` has to live until the function
    // returns.
    auto held = hold_session(std::move(started->session), context);
    if (!held) return std::unexpected(held.error());
    auto& session = **held;
    if (auto valid = validate_browser_url(url); !valid) return std::unexpected(valid.error());
    // Comes before the approval, so a URL the session's rules turn down never gets its origin
    // approved.
    if (auto allowed = check_navigation_allowed(session, url); !allowed) return std::unexpected(allowed.error());
    // An origin is approved only when the check asked the user for it, or when
    // no check ran because a permission rule allowed the call outright.
    if (auto origin = browser_origin(url)) {
        std::optional<std::vector<std::string>> approve_at;
        // When a check ran but for another origin, neither branch applies and nothing is approved;
        // the navigation then meets the proxy with the approvals it already had.
        if (checked && checked->origin == *origin) {
            // The addresses the question showed, not where the name leads by now.
            if (checked->asked) approve_at = checked->addresses;
        } else if (!checked) {
            // No question was shown, so there are no earlier addresses to hold to, and the present
            // ones are used. The origin enters the ledger only if a check would have asked about
            // it.
            auto addresses = origin_addresses(*manager_, *origin);
            if (origin_needing_approval(*origin, session.origins.get(), addresses)) approve_at = std::move(addresses);
        }
        if (approve_at) {
            // Every target the browser has is guarded before the proxy lets the origin through.
            auto origins = session.origins->approved();
            // The guard gets the full list, old approvals included. A renewed approval at new
            // addresses finds its origin there already and must not add it twice.
            if (std::ranges::find(origins, *origin) == origins.end()) origins.push_back(*origin);
            if (auto guarded = session.cdp.guard_origins(std::move(origins), context.stop); !guarded) {
                // A cancellation is passed on as it is, so the caller does not see it as a browser
                // failure.
                if (guarded.error().is<AgentError::Cancelled>()) return std::unexpected(guarded.error());
                return std::unexpected(browser_io_error(fmt::format("`{}` was not opened: the browser's pages and workers "
                                                                    "could not all be guarded first ({})",
                                                                    origin->text(), guarded.error().display())));
            }
            // Has to run while the proxy still refuses the origin: it watches those refusals, and
            // approving first would let the waiting requests through.
            if (auto drained = drain_refused_queue(session, *origin, context.stop); !drained)
                return std::unexpected(drained.error());
            // Replaces the addresses of an earlier approval of the same origin, so the old ones no
            // longer hold.
            session.origins->approve(*origin, std::move(*approve_at));
        }
    }
    tool::report_browser_progress(context, "navigating browser", {{"url", url}});
    // Set only around this one call, so that the navigation made here can be told from those a
    // page starts.
    session.cdp.set_own_navigation(browser_origin(url));
    auto sent = cdp_call(session.cdp, "Page.navigate", {{"url", url}}, context.stop);
    // Cleared before the result is looked at; otherwise a failed call would return with the mark
    // still set.
    session.cdp.set_own_navigation(std::nullopt);
    if (!sent) return std::unexpected(sent.error());
    if (auto ready = session.wait_until_ready(context.stop); !ready) return std::unexpected(ready.error());
    auto summary = session.page_summary(context.stop);
    // Uses the URL the summary reports, which after a redirect differs from the argument. A failed
    // summary notes nothing, and its error is returned below.
    if (summary && (*summary)["url"].is_string()) session.note_visited((*summary)["url"].get_ref<const std::string&>());
    session.keep_site_data_within(manager_->profile_quota_bytes(), context.stop);
    return with_blocked_origins(session, std::move(summary));
}

ToolDefinition BrowserStateTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"BrowserState",
                "Return visible page text, scroll state, and indexed interactive elements for the browser session.",
                session_only_schema()};
    }();
    return kDefinition;
}

Result<nlohmann::json> BrowserStateTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto held = hold_session(*manager_, arguments, context, "BrowserState");
    if (!held) return std::unexpected(held.error());
    auto& session = **held;
    tool::report_browser_progress(context, "extracting browser state", nlohmann::json::object());
    // Running the collector also renumbers the data-orvik-id marks, so ids from an earlier
    // BrowserState call may now name other elements.
    auto page = session.evaluate(kElementCollectorScript, context.stop);
    if (!page) return std::unexpected(page.error());
    // The title and URL are taken from the browser's history entry, because a page could put
    // anything into a script's result.
    auto entry = session.current_entry(context.stop);
    if (!entry) return std::unexpected(entry.error());
    // Members the page left out become null and do not fail the call; the element list and the
    // text are bounded again on this side.
    return with_blocked_origins(session, nlohmann::json{{"browser_session_id", session.id},
                          {"elements", elements_within_limits(member_or_null(*page, "elements"))},
                          {"ready_state", member_or_null(*page, "ready_state")},
                          {"scroll", member_or_null(*page, "scroll")},
                          {"text_preview", page_text_within(member_or_null(*page, "text_preview"), kStateTextLimit)},
                          {"title", std::move(entry->title)},
                          {"url", std::move(entry->url)},
                          {"viewport", member_or_null(*page, "viewport")}});
}

ToolDefinition BrowserBackTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"BrowserBack", "Go back in the browser session history and return a page summary.",
                session_only_schema()};
    }();
    return kDefinition;
}

Result<nlohmann::json> BrowserBackTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto held = hold_session(*manager_, arguments, context, "BrowserBack");
    if (!held) return std::unexpected(held.error());
    auto& session = **held;
    tool::report_browser_progress(context, "going back in browser history", nlohmann::json::object());
    // Read before the step is sent: afterwards there would be no old index to compare with, and a
    // quick step could not be noticed.
    auto before = current_history_index(session, context.stop);
    if (!before) return std::unexpected(before.error());
    if (auto sent = session.run_script("history.back()", {{"returnByValue", true}}, context.stop); !sent)
        return std::unexpected(sent.error());
    // history.back() only schedules the step: until it commits, the old
    // document answers, and its readiness is not the new page's.
    if (*before && **before > 0) {
        const auto deadline = std::chrono::steady_clock::now() + kBackCommitWait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = current_history_index(session, context.stop);
            if (!now) return std::unexpected(now.error());
            // A step from index 3 to 2 ends the wait, as does an index that can no longer be read
            // as an integer. Running out of time is not an error: the page that is there then gets
            // summarised.
            if (*now != *before) break;
            if (async::sleep_for(kBackPoll, context.stop) == async::SleepResult::Stopped)
                return std::unexpected(AgentError::cancelled());
        }
    }
    // Meaningful only after the wait above, when the document that answers is the one gone back
    // to.
    if (auto ready = session.wait_until_ready(context.stop); !ready) return std::unexpected(ready.error());
    return with_blocked_origins(session, session.page_summary(context.stop));
}

ToolDefinition BrowserScrollTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"BrowserScroll",
                "Scroll the browser page by pixel deltas.",
                {{"type", "object"},
                 {"properties",
                  {{"browser_session_id", {{"type", "string"}}},
                   {"delta_x", {{"type", "integer"}, {"default", 0}}},
                   {"delta_y", {{"type", "integer"}, {"default", 600}}}}}}};
    }();
    return kDefinition;
}

Result<nlohmann::json> BrowserScrollTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto held = hold_session(*manager_, arguments, context, "BrowserScroll");
    if (!held) return std::unexpected(held.error());
    auto& session = **held;
    // The fallbacks repeat the defaults in the schema above, and the two must be changed together.
    const std::int64_t dy = i64_member_or(arguments, "delta_y", 600);
    const std::int64_t dx = i64_member_or(arguments, "delta_x", 0);
    tool::report_browser_progress(context, "scrolling browser page", {{"delta_x", dx}, {"delta_y", dy}});
    // The doubled braces are fmt's escape for single ones. Both deltas are integers, so no
    // argument text can enter the script. The last expression is the script's value: the scroll
    // position as JSON text, read after the scroll call.
    const auto expression =
        fmt::format("window.scrollBy({}, {}); JSON.stringify({{ x: window.scrollX, y: window.scrollY }})", dx, dy);
    auto result = session.run_script(expression, {{"returnByValue", true}}, context.stop);
    if (!result) return std::unexpected(result.error());
    return with_blocked_origins(session, decode_js_result(*result));
}

ToolDefinition BrowserScreenshotTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"BrowserScreenshot",
                "Capture a PNG screenshot of the browser page and save it as a workspace artifact.",
                session_only_schema()};
    }();
    return kDefinition;
}

// Saves the picture to the session's artifact folder and returns its path, not the image data. The
// folder is opened before the capture, so an unusable one fails before the browser is asked for
// anything.
Result<nlohmann::json> BrowserScreenshotTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto held = hold_session(*manager_, arguments, context, "BrowserScreenshot");
    if (!held) return std::unexpected(held.error());
    auto& session = **held;
    tool::report_browser_progress(context, "capturing browser screenshot", nlohmann::json::object());
    // The folder is reopened link-free from the launch's working directory down.
    const auto root = session.artifact_dir.parent_path().parent_path().parent_path();
    // The root is three levels above artifact_dir, so this relative path must lead back down to
    // that same folder. If the layout changes depth, the file and the path reported below would
    // part.
    const auto relative = places::project_state_relative(places::kBrowserFolder) / session.artifact_dir.filename();
    auto dir = places::open_orvik_dir(root, relative, true);
    if (!dir) return std::unexpected(browser_io_error(dir.error()));
    auto shot = cdp_call(session.cdp, "Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}}, context.stop);
    if (!shot) return std::unexpected(shot.error());
    const auto data = member_or_null(*shot, "data");
    // The reply may lack the member, which member_or_null turns into null; this test has to
    // precede get_ref, which throws on another type.
    if (!data.is_string())
        return std::unexpected(AgentError::tool_execution("BrowserScreenshot", "CDP screenshot response did not include data"));
    auto png = decode_base64_strict(data.get_ref<const std::string&>());
    if (!png) {
        return std::unexpected(
            AgentError::tool_execution("BrowserScreenshot", fmt::format("failed to decode screenshot: {}", png.error())));
    }
    // The time in milliseconds gives later screenshots new names, so they do not replace earlier
    // ones.
    const std::string name = fmt::format("screenshot-{}.png", unix_millis_now());
    // Written relative to the folder already opened, not through the full path again. The atomic
    // write keeps a reader from seeing half a PNG.
    if (auto written = util::write_file_atomically_at(dir->get(), name, *png); !written)
        return std::unexpected(browser_io_error(written.error()));
    // Only for the report; the write above did not use it.
    const auto path = session.artifact_dir / name;
    return nlohmann::json{{"browser_session_id", session.id},
                          {"format", "png"},
                          {"path", tool::path_text(path)},
                          {"relative_path", tool::display_path(context.cwd, path)}};
}

}  // namespace orvik::browser
