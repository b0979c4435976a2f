// Origins: one spelling per destination, and how two compare.
#include "web/origin.hpp"

#include <fmt/format.h>

#include "http/url.hpp"
#include "util/ascii.hpp"

namespace orvik::web {

// Builds origins from URLs or from separate parts and compares them; both ways pass through
// make_origin, so scheme and host are already in one spelling when same_destination compares them
// as plain strings.
Origin make_origin(std::string_view scheme, std::string_view host, int port) {
    return {util::ascii_lower(scheme), http::host_key(host), port};
}

std::optional<Origin> origin_of(std::string_view url) {
    const auto parsed = http::parse_url(url);
    if (!parsed) return std::nullopt;
    int port = parsed->port.value_or(0);
    // https and wss default to 443, every other scheme to 80.
    if (!parsed->port) port = parsed->scheme == "https" || parsed->scheme == "wss" ? 443 : 80;
    return make_origin(parsed->scheme, parsed->host, port);
}

std::string Origin::text() const {
    return scheme.empty() ? fmt::format("{}:{}", host, port) : fmt::format("{}://{}:{}", scheme, host, port);
}

bool same_destination(const Origin& a, const Origin& b) {
    // A tunnel matches http and https alike, though those two never match each other.
    return a.host == b.host && a.port == b.port && (a.scheme.empty() || b.scheme.empty() || a.scheme == b.scheme);
}

bool contains_destination(std::span<const Origin> origins, const Origin& origin) {
    for (const auto& o : origins)
        if (same_destination(o, origin)) return true;
    return false;
}

}  // namespace orvik::web
