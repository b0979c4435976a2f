/*
 * Cuts the brackets without copying: the result views the caller's characters, which must outlive
 * it.
 */
#include "util/ip_literal.hpp"

namespace orvik::util {

std::string_view strip_ipv6_brackets(std::string_view host) noexcept {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace orvik::util
