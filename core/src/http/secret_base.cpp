// The base-URL rule for requests that carry a secret, by libcurl's URL parser.
#include "http/secret_base.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "http/plain_transport.hpp"
#include "util/ascii.hpp"

namespace orvik::http {
namespace {

bool is_loopback_host(std::string_view host) {
    if (util::ascii_iequal(host, "localhost") || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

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
    return https || is_loopback_host(host);
}

}  // namespace

bool is_valid_url(std::string_view text) {
    if (plain_url_answer(text)) return true;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    return url && curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK &&
           part(url.get(), CURLUPART_HOST).has_value();
}

bool may_carry_secret(std::string_view base_url) {
    if (auto plain = plain_url_answer(base_url)) return *plain;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base_url).c_str(), 0) != CURLUE_OK) return false;
    const auto scheme = part(url.get(), CURLUPART_SCHEME);
    const auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host) return false;
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) return false;
    return *scheme == "https" || (*scheme == "http" && is_loopback_host(*host));
}

}  // namespace orvik::http
