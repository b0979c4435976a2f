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

// 1-65535 without a leading zero.
bool is_plain_port(std::string_view port) {
    if (port.empty() || port.size() > 5 || port[0] == '0') return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return std::stoi(std::string(port)) <= 65535;
}

// The answer for URLs so plain that every parser reads them alike (scheme, a host name or
// address, a port, a path of unreserved characters), without opening libcurl, which start-up
// is still loading on another thread; nullopt sends everything else to libcurl's parser.
std::optional<bool> plain_url_answer(std::string_view url) {
    bool https = false;
    if (url.size() > 8 && util::ascii_iequal(url.substr(0, 8), "https://")) {
        https = true;
        url.remove_prefix(8);
    } else if (url.size() > 7 && util::ascii_iequal(url.substr(0, 7), "http://")) {
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    const auto slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    for (char c : path)
        if (!util::is_ascii_alpha(c) && !util::is_ascii_digit(c) && c != '/' && c != '-' && c != '.' && c != '_' && c != '~') return std::nullopt;
    const auto port_colon = authority.rfind(':');
    const bool ipv6_loopback = authority.starts_with("[::1]");
    const std::size_t host_end = ipv6_loopback ? 5 : port_colon;
    const std::string_view host = authority.substr(0, host_end);
    if (host_end < authority.size() && (authority[host_end] != ':' || !is_plain_port(authority.substr(host_end + 1))))
        return std::nullopt;
    if (!ipv6_loopback && !plain::is_plain_host(host)) return std::nullopt;
    return https || is_loopback(host);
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
