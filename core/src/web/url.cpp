// URL parsing through curl_url.
#include "web/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace orvik::web {
namespace {

// Reads scheme, host and written port out of a URL with libcurl. The two public functions differ
// only in the flags they hand to parse, which sets the text on a handle this deleter frees on
// every return path. parse then asks part for one component at a time and gives nothing unless
// scheme and host are both there.
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    // The text is libcurl's allocation, so it is copied out and then released with curl_free.
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::optional<UrlParts> parse(std::string_view text, unsigned int flags) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // curl_url_set needs a NUL-terminated string; an embedded NUL is no URL.
    const std::string owned(text);
    if (!url || owned.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK) return std::nullopt;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    std::optional<int> port;
    if (auto text_port = part(url.get(), CURLUPART_PORT)) port = std::stoi(*text_port);
    return UrlParts{std::move(*scheme), std::move(*host), port};
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) { return parse(text, 0); }
std::optional<UrlParts> parse_url_guessing_scheme(std::string_view text) { return parse(text, CURLU_GUESS_SCHEME); }

}  // namespace orvik::web
