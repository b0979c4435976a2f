// Domain list reading and host matching for WebSearch.
#include "web/domain_filter.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http/url.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace orvik::web {
namespace {

// Reads the allowed and blocked domain lists from tool arguments and decides whether a URL passes
// them. from_args stops at the first malformed list; allows then parses the URL and gives its host
// to host_matches, once for each list it needs.
std::string_view without_leading_dots(std::string_view text) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    return text;
}

}  // namespace

Result<std::vector<std::string>> DomainFilter::read_list(const nlohmann::json& arguments, std::string_view key) {
    std::vector<std::string> list;
    // Missing arguments or a missing key give an empty list, not an error; a key that is present
    // with null fails the array check below.
    if (!arguments.is_object()) return list;
    const auto it = arguments.find(key);
    if (it == arguments.end()) return list;
    const auto invalid = [key] {
        return std::unexpected(AgentError::validation(fmt::format("`{}` must be an array of strings", key)));
    };
    if (!it->is_array()) return invalid();
    for (const auto& entry : *it) {
        if (!entry.is_string()) return invalid();
        // White space goes before the dots, so " .Example.com " ends up as "example.com"; an entry
        // of dots alone becomes empty and is skipped.
        const auto domain = without_leading_dots(util::trim_white_space(entry.get_ref<const std::string&>()));
        if (!domain.empty()) list.push_back(util::ascii_lower(domain));
    }
    return list;
}

Result<DomainFilter> DomainFilter::from_args(const nlohmann::json& arguments) {
    auto allowed = read_list(arguments, "allowed_domains");
    if (!allowed) return std::unexpected(allowed.error());
    auto blocked = read_list(arguments, "blocked_domains");
    if (!blocked) return std::unexpected(blocked.error());
    return DomainFilter{std::move(*allowed), std::move(*blocked)};
}

bool DomainFilter::host_matches(std::string_view host, const std::vector<std::string>& list) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::string name = util::ascii_lower(host);
    for (const auto& raw : list) {
        // The lists are public fields and may be filled without read_list, so each entry is
        // normalised again here.
        const std::string entry = util::ascii_lower(without_leading_dots(raw));
        // The character before the suffix must be a dot: for "example.com", "docs.example.com" has
        // one at index 4 and matches, while "notexample.com" has 't' at index 2 and does not.
        if (name == entry ||
            (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

bool DomainFilter::allows(std::string_view url) const {
    const auto parsed = http::parse_url(url);
    if (!parsed) return false;
    // Checking blocked first lets a list allow example.com and still refuse ads.example.com.
    if (host_matches(parsed->host, blocked_domains)) return false;
    if (!allowed_domains.empty()) return host_matches(parsed->host, allowed_domains);
    return true;
}

}  // namespace orvik::web
