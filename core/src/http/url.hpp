// Absolute URLs read through libcurl's URL parser: the one reading of a URL's parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/error.hpp"

namespace orvik::http {

// The parts of an absolute URL as libcurl reads them.
struct Url {
    std::string scheme;  // lower case
    // IPv6 in brackets, IPv4 in any numeric form ("0x7f.1") as dotted decimal, names as written.
    std::string host;
    std::optional<int> port;  // only when the URL writes one
    bool has_user_info = false;
    std::string user;  // as written (percent-encoded), empty when the URL names none
    bool password = false;  // whether the user part carries one
    std::string path;                  // "/" when the URL writes none
    std::optional<std::string> query;  // without its '?'
};

struct UrlReading {
    // Text without a scheme ("proxy.lan:3128") gets the one libcurl guesses, as proxy settings do.
    bool guess_scheme = false;
    // Schemes libcurl does not speak (ws) are read too.
    bool any_scheme = false;
};

// The URL's parts, or the parser's description of why the text is no absolute
// URL with a host ("No host part in the URL" for one without).
Result<Url, std::string> parse_url(std::string_view text, UrlReading reading = {});

// One spelling per URL host, so that two spellings of one destination compare
// equal: ASCII lower case without trailing dots, IPv4 in any numeric form as
// dotted decimal, IPv6 in its shortest form in brackets (without a zone).
std::string host_key(std::string_view host);

}  // namespace orvik::http
