// The base-URL rule for requests that carry a secret, by libcurl's URL parser.
#include "http/secret_base.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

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

}  // namespace

bool may_carry_secret(std::string_view base_url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base_url).c_str(), 0) != CURLUE_OK) return false;
    const auto scheme = part(url.get(), CURLUPART_SCHEME);
    const auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host) return false;
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) return false;
    return *scheme == "https" || (*scheme == "http" && is_loopback_host(*host));
}

}  // namespace orvik::http
