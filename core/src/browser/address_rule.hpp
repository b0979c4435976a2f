// Which navigation targets name this machine or a private network.
// TEMPORARY: stands in until the shared rule of web/address_policy lands; then this file goes.
#pragma once

#include <string_view>

namespace orvik::browser {

// Whether `host` (a URL parser's host text; IPv6 in brackets) is localhost
// (or a name under .localhost, which browsers send to loopback) or an IP
// literal in the loopback, private, link-local or unspecified ranges.
bool is_local_or_private_host(std::string_view host);

}  // namespace orvik::browser
