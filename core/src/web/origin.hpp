// Where a request goes, as the approvals of the web and browser tools name it: scheme, host and port.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik::web {

// Where a request goes: scheme, host and port, the host in one spelling per
// destination (http::host_key). An empty scheme is a tunnel whose scheme is
// not known (a proxy's CONNECT); it matches an origin of any scheme.
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;

    // "http://127.0.0.1:8080"; a tunnel shows as "127.0.0.1:8080".
    std::string text() const;
    bool operator==(const Origin&) const = default;
};

Origin make_origin(std::string_view scheme, std::string_view host, int port);
// The origin of an absolute URL (the scheme's default port when it writes none);
// nothing for text that is no URL.
std::optional<Origin> origin_of(std::string_view url);
// Same host and port, and the same scheme unless one is a tunnel's.
bool same_destination(const Origin& a, const Origin& b);
bool contains_destination(std::span<const Origin> origins, const Origin& origin);

}  // namespace orvik::web
