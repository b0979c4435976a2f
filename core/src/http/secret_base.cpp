// The base-URL rule for requests that carry a secret, by libcurl's URL parser.
#include "http/secret_base.hpp"

#include <optional>
#include <string>

#include "http/address_policy.hpp"
#include "http/plain_url.hpp"
#include "http/url.hpp"
#include "util/ascii.hpp"

namespace orvik::http {
namespace {

// The answer for URLs so plain that every parser reads them alike (the plain reader's
// URLs), without opening libcurl, which start-up is still loading on another thread;
// nullopt sends everything else to libcurl's parser.
std::optional<bool> plain_url_answer(std::string_view url) {
    // The plain reader knows http only; an https URL has the same authority and path.
    const bool https = url.size() > 8 && util::ascii_iequal(url.substr(0, 8), "https://");
    const auto parsed = https ? plain::parse_url("http://" + std::string(url.substr(8))) : plain::parse_url(url);
    if (!parsed) return std::nullopt;
    return https || is_loopback(parsed->host);
}

}  // namespace

bool is_valid_url(std::string_view text) { return plain_url_answer(text) || parse_url(text).has_value(); }

bool may_carry_secret(std::string_view base_url) {
    if (auto plain = plain_url_answer(base_url)) return *plain;
    const auto url = parse_url(base_url);
    if (!url || url->has_user_info) return false;
    return url->scheme == "https" || (url->scheme == "http" && is_loopback(url->host));
}

}  // namespace orvik::http
