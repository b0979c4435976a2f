// Which hosts and addresses count as this machine or a private network, for the web and browser tools.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik::web {

// Whether a URL host names this machine or a private network: "localhost" or a
// name under it (any case, trailing dots ignored), or an IP literal (IPv6 with
// or without brackets, IPv4 in any numeric form) that is_local_or_private_address
// accepts. Every other name is public here; where it really leads is checked on
// the connected address.
bool is_local_or_private_host(std::string_view host);

// Whether a numeric address ("10.0.0.1", "::1", "fe80::1%eth0") lies in the
// loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7),
// link-local (169.254/16, fe80::/10) or unspecified (0/8, ::) ranges; an
// IPv4-mapped IPv6 address counts as its IPv4 address. Text that is no
// address is false.
bool is_local_or_private_address(std::string_view ip);

// Where a request goes: scheme, host and port, the host in one spelling per
// destination (ASCII lower case, no trailing dots, IP literals in their
// numeric form, IPv6 in brackets). An empty scheme is a tunnel whose scheme
// is not known (a proxy's CONNECT); it matches an origin of any scheme.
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
