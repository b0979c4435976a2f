// Which hosts and addresses are this machine, or local or private: the one rule every caller asks.
#pragma once

#include <string_view>

namespace orvik::http {

// Whether a URL host (as the URL parser gives it) is this machine: "localhost"
// in any case, or a literal in 127.0.0.0/8 or ::1, IPv4-mapped forms included
// (IPv6 with or without brackets). Names under "localhost" are not: they reach
// a resolver on some paths.
bool is_loopback(std::string_view host);

// Whether a numeric address ("10.0.0.1", "::1", "fe80::1%eth0") lies in the
// loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7),
// shared (100.64/10), benchmarking (198.18/15), link-local (169.254/16,
// fe80::/10), site-local (fec0::/10) or unspecified (0/8, ::) ranges; an
// IPv4-mapped or NAT64 (64:ff9b::/96) address counts as the IPv4 address it
// carries. Text that is no address is false.
bool is_local_or_private_address(std::string_view ip);

// Whether a URL host names this machine or a private network: "localhost" or a
// name under it (any case, trailing dots ignored), or an IP literal (IPv6 with
// or without brackets, IPv4 in any numeric form) that is_local_or_private_address
// accepts. Every other name is public here; where it really leads is checked on
// the connected address.
bool is_local_or_private_host(std::string_view host);

}  // namespace orvik::http
