// The text of an IPv6 literal as URLs and proxy settings write it, and as the resolver wants it.
#pragma once

#include <string_view>

namespace orvik::util {

// "[::1]" gives "::1"; any other text (a name, an IPv4 address, an unclosed bracket) is returned as it is.
std::string_view strip_ipv6_brackets(std::string_view host) noexcept;

}  // namespace orvik::util
