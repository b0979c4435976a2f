// URL parsing through curl_url.
#include "http/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "util/ascii.hpp"
#include "util/ip_literal.hpp"

namespace orvik::http {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// Copies the text out so that libcurl's allocation can be released here with curl_free. A part the
// URL lacks comes back as an error code, so nullopt covers both absence and failure.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

Result<Url, std::string> parse_url(std::string_view text, UrlReading reading) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
    // curl_url_set needs a NUL-terminated string; an embedded NUL is no URL.
    const std::string owned(text);
    if (owned.find('\0') != std::string::npos) return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
    unsigned int flags = 0;
    if (reading.guess_scheme) flags |= CURLU_GUESS_SCHEME;
    if (reading.any_scheme) flags |= CURLU_NON_SUPPORT_SCHEME;
    if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), flags); rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    Url url;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme) return std::unexpected(std::string(curl_url_strerror(CURLUE_NO_SCHEME)));
    if (!host || host->empty()) return std::unexpected(std::string(curl_url_strerror(CURLUE_NO_HOST)));
    url.scheme = std::move(*scheme);
    url.host = std::move(*host);
    // stoi cannot throw here: the parser has already refused ports that are not numbers up to
    // 65535.
    if (auto port = part(handle.get(), CURLUPART_PORT)) url.port = std::stoi(*port);
    auto user = part(handle.get(), CURLUPART_USER);
    url.password = part(handle.get(), CURLUPART_PASSWORD).has_value();
    url.has_user_info = user || url.password;
    url.user = std::move(user).value_or("");
    url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    url.query = part(handle.get(), CURLUPART_QUERY);
    return url;
}

std::string host_key(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    host = util::strip_ipv6_brackets(host);
    std::string name = util::ascii_lower(host);
    unsigned char raw[16];
    if (inet_pton(AF_INET, name.c_str(), raw) == 1) return name;
    // A host name or IPv4 address has no colon, so this is IPv6. The zone is cut first because
    // inet_pton takes none: "fe80::1%eth0" becomes "fe80::1". Text that does not convert keeps its
    // spelling inside the brackets.
    if (name.find(':') != std::string::npos) {
        std::string ip = name.substr(0, name.find('%'));
        char out[INET6_ADDRSTRLEN] = {};
        if (inet_pton(AF_INET6, ip.c_str(), raw) == 1 && inet_ntop(AF_INET6, raw, out, sizeof out)) ip = out;
        return "[" + ip + "]";
    }
    // Hex, octal, short and single-number IPv4 forms ("0x7f.1", "2130706433")
    // reach the same address as dotted decimal; the URL parser rewrites them.
    if (!name.empty() && name.find_first_not_of("0123456789abcdefx.") == std::string::npos) {
        if (auto parsed = parse_url("http://" + name + "/")) return parsed->host;
    }
    return name;
}

}  // namespace orvik::http
