// WebSearch: Bing RSS, then Bing China's HTML page, then DuckDuckGo Lite.
#include "web/web_search.hpp"

#include <fmt/format.h>

#include "tool/harness_tags.hpp"
#include "util/unicode.hpp"
#include "web/domain_filter.hpp"
#include "web/http_get.hpp"
#include "web/search_parsers.hpp"

namespace orvik::web {
namespace {

// Answers a query from up to three services, one after the other, until one succeeds or the call
// is cancelled. For a service the page is fetched, checked for a challenge, parsed, filtered by
// domain and handed to provider_result, which defuses the harness's tags and builds the JSON
// answer. search_in_turn keeps the error of a service that failed and joins the three texts if
// none succeeds. execute wraps this with a progress message before the search and another after a
// successful one.
constexpr std::string_view kName = "WebSearch";
constexpr std::string_view kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";
constexpr std::string_view kDuckDuckGoChallenge =
    "DuckDuckGo returned a bot challenge page; automated search is blocked. Do not retry WebSearch immediately; "
    "use WebFetch with known official/source URLs or ask the user for a source/search provider.";

AgentError search_error(std::string message) {
    return AgentError::tool_execution(std::string(kName), std::move(message));
}

// Checks the type alone, so an empty string passes as a query.
Result<std::string> query_arg(const nlohmann::json& arguments) {
    if (arguments.is_object()) {
        const auto it = arguments.find("query");
        if (it != arguments.end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected(AgentError::validation("missing query"));
}

void emit_search_progress(const tool::ToolContext& context, std::string_view message, const std::string& query,
                          std::optional<std::size_t> count) {
    if (!context.progress) return;
    // result_count is sent as null while the number is not yet known, so the key is there in both
    // messages.
    context.progress->send({std::string(message),
                            std::nullopt,
                            {{"query", query}, {"result_count", count ? nlohmann::json(*count) : nlohmann::json()}}});
}

SearchResults filtered(SearchResults results, const DomainFilter& filter) {
    // Without an active filter even a result that has no url stays. With one, such a result is
    // dropped, since there is no domain to judge.
    if (!filter.is_active()) return results;
    std::erase_if(results, [&](const nlohmann::json& result) {
        const auto url = result.find("url");
        return url == result.end() || !url->is_string() || !filter.allows(url->get_ref<const std::string&>());
    });
    return results;
}

nlohmann::json provider_result(std::string_view provider, SearchResults results, const DomainFilter& filter) {
    // A result's texts are the searched pages' words: data, never the harness's tags.
    for (auto& result : results)
        for (const char* key : {"title", "snippet", "published"})
            if (const auto it = result.find(key); it != result.end()) tool::defuse_harness_tags_in(*it);
    // Taken before the results are moved into the object below, and after filtering, so it matches
    // the list returned.
    const auto count = results.size();
    return {{"allowed_domains", filter.allowed_domains},
            {"blocked_domains", filter.blocked_domains},
            {"count", count},
            {"provider", provider},
            {"results", std::move(results)}};
}

Result<std::string> get_page(const std::string& url, std::optional<std::string> accept_language,
                             std::chrono::milliseconds timeout, std::stop_token stop) {
    return http_get_text(kName, GetRequest{url, timeout, std::move(accept_language)}, stop);
}

// An empty page, a challenge and a page without results are errors here, because an error is what
// makes search_in_turn try the next service. The parser is passed in, so RSS and HTML share these
// checks.
Result<nlohmann::json> search_bing(std::string_view id, const std::string& url, ResultPageParser parser,
                                   const DomainFilter& filter, std::chrono::milliseconds timeout,
                                   std::stop_token stop) {
    auto page = get_page(url, std::string(kAcceptLanguage), timeout, stop);
    if (!page) return std::unexpected(page.error());
    if (util::trim_white_space(*page).empty())
        return std::unexpected(
            search_error(fmt::format("Bing search provider `{}` returned an empty response body", id)));
    if (is_bot_challenge(*page))
        return std::unexpected(
            search_error(fmt::format("Bing search provider `{}` returned a challenge or non-result page", id)));
    auto results = filtered(parser(*page), filter);
    // Tested after filtering: a page whose results were all removed by the domain filter also
    // sends the search on to the next service.
    if (results.empty())
        return std::unexpected(
            search_error(fmt::format("Bing search provider `{}` returned no parseable results", id)));
    return provider_result(id, std::move(results), filter);
}

Result<nlohmann::json> search_duckduckgo(const std::string& url, const DomainFilter& filter,
                                         std::chrono::milliseconds timeout, std::stop_token stop) {
    auto page = get_page(url, std::nullopt, timeout, stop);
    if (!page) return std::unexpected(page.error());
    // Must come before parsing. A challenge page that parsed to zero results would otherwise be
    // returned as a valid empty answer.
    if (is_duckduckgo_challenge(*page)) return std::unexpected(search_error(std::string(kDuckDuckGoChallenge)));
    // Zero results are an answer here: this is the last service.
    return provider_result("duckduckgo_lite", filtered(parse_duckduckgo_lite(*page), filter), filter);
}

}  // namespace

std::string encode_query(std::string_view query) {
    std::string out;
    // Three characters per byte is the longest the result can get, when every byte is escaped.
    out.reserve(query.size() * 3);
    // The bytes must be unsigned: where char is signed, one above 0x7F would be negative and
    // format with a minus sign. As it is, "é" in UTF-8 gives "%C3%A9".
    for (unsigned char c : query) {
        // A space becomes "+", and a real plus falls through to the escape as "%2B", so the two
        // stay distinct: "a b+c" gives "a+b%2Bc".
        if (c == ' ') {
            out += '+';
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
                   c == '_' || c == '~') {
            out += char(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

WebSearchTool::WebSearchTool(SearchEndpoints endpoints) : endpoints_(std::move(endpoints)) {}

ToolDefinition WebSearchTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        const auto domain_list = [](std::string_view description) {
            return nlohmann::json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
        };
        return {
            std::string(kName),
            "Search the web without an API key. Tries Bing China first, then DuckDuckGo Lite. Returns titles, URLs, "
            "and snippets.",
            {{"type", "object"},
             {"properties",
              {{"query", {{"type", "string"}}},
               {"allowed_domains", domain_list("Only include search results from these domains.")},
               {"blocked_domains", domain_list("Never include search results from these domains.")}}},
             {"required", {"query"}}}};
    }();
    return kDefinition;
}

// execute reads endpoints_ and changes no member, so calls may overlap.
bool WebSearchTool::is_concurrency_safe(const nlohmann::json&) const { return true; }

Result<void> WebSearchTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    if (auto query = query_arg(arguments); !query) return std::unexpected(query.error());
    // The presence of both keys is enough to be refused, even if the lists are empty.
    if (arguments.contains("allowed_domains") && arguments.contains("blocked_domains"))
        return std::unexpected(AgentError::validation("cannot specify both allowed_domains and blocked_domains"));
    if (auto filter = DomainFilter::from_args(arguments); !filter) return std::unexpected(filter.error());
    return {};
}

Result<nlohmann::json> WebSearchTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto query = query_arg(arguments);
    if (!query) return std::unexpected(query.error());
    auto filter = DomainFilter::from_args(arguments);
    if (!filter) return std::unexpected(filter.error());
    // Sent once the arguments have been accepted, so a validation error produces no progress. The
    // message after the search is sent on success alone.
    emit_search_progress(context, "searching web", *query, std::nullopt);
    auto found = search_in_turn(encode_query(*query), *filter, context.stop);
    if (found) emit_search_progress(context, "search results received", *query, (*found)["count"].get<std::size_t>());
    return found;
}

Result<nlohmann::json> WebSearchTool::search_in_turn(const std::string& q, const DomainFilter& filter,
                                                     std::stop_token stop) const {
    const auto timeout = endpoints_.timeout;
    // Cancellation ends the chain like a success does. Otherwise a stopped call would go on to ask
    // the next service.
    const auto settled = [](const Result<nlohmann::json>& r) { return r || r.error().is<AgentError::Cancelled>(); };
    auto rss = search_bing("bing_rss", endpoints_.bing + "/search?q=" + q + "&format=rss", parse_bing_rss, filter,
                           timeout, stop);
    if (settled(rss)) return rss;
    auto html =
        search_bing("bing_cn_html", endpoints_.bing_cn + "/search?q=" + q, parse_bing_html, filter, timeout, stop);
    if (settled(html)) return html;
    // Joins both Bing failures while they are at hand; it is used only if DuckDuckGo fails as
    // well.
    const auto bing =
        search_error(fmt::format("{}; HTML fallback failed: {}", rss.error().display(), html.error().display()));
    auto lite = search_duckduckgo(endpoints_.duckduckgo + "/lite/?q=" + q, filter, timeout, stop);
    if (settled(lite)) return lite;
    // Lists the failures in the order they were tried: RSS, HTML page, DuckDuckGo. Each is the
    // error's full display text, so the reader can see why every service was passed over.
    return std::unexpected(
        search_error(fmt::format("{}; fallback failed: {}", bing.display(), lite.error().display())));
}

}  // namespace orvik::web
