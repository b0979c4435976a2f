// Which hosts and addresses count as this machine or a private network, for the web and browser tools.
#pragma once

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

}  // namespace orvik::web
