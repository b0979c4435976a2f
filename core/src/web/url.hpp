// Absolute URLs read through libcurl's URL parser: the parts the web tools look at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::web {

// The scheme (lower case) and host of an absolute URL. The host is as the
// parser gives it: IPv6 in brackets, IPv4 in any numeric form normalised to
// dotted decimal, names as written.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::optional<int> port;  // only when the URL writes one
};

// Nothing when the text is not an absolute URL of a scheme the parser knows,
// or has no host.
std::optional<UrlParts> parse_url(std::string_view text);
// The same for text that may leave the scheme out ("proxy.lan:3128"), as
// proxy settings do.
std::optional<UrlParts> parse_url_guessing_scheme(std::string_view text);

}  // namespace orvik::web
