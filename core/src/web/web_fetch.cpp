// WebFetch: the upgrade rule, the cache and the call that fills it.
#include "web/web_fetch.hpp"

#include <fmt/format.h>

#include "http/address_policy.hpp"
#include "http/url.hpp"
#include "tool/harness_tags.hpp"
#include "util/ascii.hpp"
#include "util/ip_literal.hpp"
#include "util/truncate.hpp"
#include "web/html_to_text.hpp"
#include "web/http_get.hpp"

namespace orvik::web {
namespace {

// Turns a URL argument into plain text with the harness's tags defused. check_permission and
// execute both pass the URL through upgrade_fetch_url, so the question names the address that is
// then fetched. On a miss execute fetches and converts without holding the lock, then stores the
// text with the clock's time under the upgraded URL. Failures return before the store and leave
// the cache as it was.
constexpr std::string_view kFetchTool = "WebFetch";

// Points into arguments, which must outlive the pointer. A missing url and one that is not a
// string both give null.
const std::string* url_arg(const nlohmann::json& arguments) {
    if (!arguments.is_object()) return nullptr;
    const auto it = arguments.find("url");
    return it != arguments.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The page's words are data: they cannot pass for the harness's tags.
nlohmann::json web_fetch_text_object(std::string_view text) { return {{"text", tool::defuse_harness_tags(text)}}; }

// What is fetched, as the parser reads it: a user part written before the
// host ("docs.github.com@127.0.0.1") is named apart, so it cannot pass for the host.
std::string local_fetch_question(const http::Url& url) {
    std::string shown = url.scheme + "://" + url.host;
    if (url.port) shown += ":" + std::to_string(*url.port);
    shown += url.path;
    if (url.query) shown += "?" + *url.query;
    std::string user;
    if (!url.user.empty()) user = fmt::format("user part `{}`", url.user);
    // The password's value is never shown, only that there is one: "u:pw@" reads "user part `u`,
    // with a password".
    if (url.has_user_info && url.password) user += user.empty() ? "with a password" : ", with a password";
    if (!user.empty()) user = " (" + user + ")";
    const auto host = util::strip_ipv6_brackets(url.host);
    // Names are sorted out first because is_loopback accepts localhost too and would call it an
    // address.
    const char* kind = !http::is_local_or_private_address(host) ? "a local name"
                       : http::is_loopback(host)                ? "a local address"
                                                                : "a private address";
    return fmt::format("fetch {}{}: {}", shown, user, kind);
}

}  // namespace

std::string upgrade_fetch_url(std::string_view url) {
    const auto parsed = http::parse_url(url);
    if (!parsed || parsed->scheme != "http" || http::is_loopback(parsed->host)) return std::string(url);
    // The scheme as written, in any case ("HTTP://" too), becomes https.
    std::string out(url);
    const auto colon = out.find(':');
    if (colon != std::string::npos && util::ascii_iequal(std::string_view(out).substr(0, colon), "http"))
        out.replace(0, colon, "https");
    return out;
}

WebFetchTool::WebFetchTool(WebFetchOptions options) : options_(std::move(options)) {
    // The empty owner makes this a pointer that never deletes the shared steady clock.
    if (!options_.clock)
        options_.clock = std::shared_ptr<const async::Clock>(std::shared_ptr<void>(), &async::steady_clock());
}

ToolDefinition WebFetchTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {std::string(kFetchTool),
                "Fetch a URL and convert to text. HTTP upgraded to HTTPS. Results cached for 15 min per URL.",
                {{"type", "object"}, {"properties", {{"url", {{"type", "string"}}}}}, {"required", {"url"}}}};
    }();
    return kDefinition;
}

// Calls may overlap because mutex_ guards the one thing they change, the cache.
bool WebFetchTool::is_concurrency_safe(const nlohmann::json&) const { return true; }

Result<tool::PermissionDecision> WebFetchTool::check_permission(const nlohmann::json& arguments,
                                                                const tool::ToolContext&) const {
    // The model must not read local services or cloud metadata unseen.
    if (const auto* url = url_arg(arguments)) {
        // Text that does not parse is allowed here.
        const auto parsed = http::parse_url(upgrade_fetch_url(*url));
        if (parsed && http::is_local_or_private_host(parsed->host))
            return tool::PermissionDecision::ask(local_fetch_question(*parsed));
    }
    return tool::PermissionDecision::allow();
}

Result<nlohmann::json> WebFetchTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    const auto* url = url_arg(arguments);
    if (!url) return std::unexpected(AgentError::validation("missing url"));
    const std::string fetch_url = upgrade_fetch_url(*url);
    {
        std::lock_guard lock(mutex_);
        const auto it = cache_.find(fetch_url);
        // The cast drops fractions: an age of 899.9 s counts as 899 and hits, 900 s misses.
        if (it != cache_.end() && std::chrono::duration_cast<std::chrono::seconds>(
                                      options_.clock->now() - it->second.stored) < kWebFetchCacheTtl)
            return web_fetch_text_object("[cached]\n" + it->second.text);
    }
    // Two calls that miss together both fetch, and the later store wins.
    auto body = http_get_text(kFetchTool, GetRequest{fetch_url, options_.timeout, std::nullopt}, context.stop);
    if (!body) return std::unexpected(body.error());
    // Conversion comes first so that the limit counts text, not markup.
    std::string text(util::truncate_chars(html_to_text(*body), kMaxFetchTextChars));
    {
        std::lock_guard lock(mutex_);
        // Replaces an expired entry, which a plain insert would keep. The stored text is not yet
        // defused; that happens on each way out.
        cache_.insert_or_assign(fetch_url, CacheEntry{text, options_.clock->now()});
    }
    return web_fetch_text_object(std::move(text));
}

}  // namespace orvik::web
