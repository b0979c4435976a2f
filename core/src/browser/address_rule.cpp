// Which navigation targets name this machine or a private network (temporary, see the header).
#include "browser/address_rule.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "util/ascii.hpp"

namespace orvik::browser {
namespace {

bool is_private_v4(std::uint32_t a) {
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) || in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) ||
           in(0xC0A80000, 16) || in(0xA9FE0000, 16);
}

}  // namespace

bool is_local_or_private_host(std::string_view host) {
    std::string name = util::ascii_lower(host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    // The dot in the suffix keeps a name such as "mylocalhost" from matching.
    if (name == "localhost" || name.ends_with(".localhost")) return true;

    in_addr v4{};
    // inet_pton stores the address in network byte order, hence the ntohl.
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return is_private_v4(ntohl(v4.s_addr));
    // Other names end here as not local: nothing is looked up in DNS.
    if (name.size() < 2 || name.front() != '[' || name.back() != ']') return false;
    const std::string inner = name.substr(1, name.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    const unsigned char* b = v6.s6_addr;
    bool zero_prefix = true;
    for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
    if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) {  // IPv4-mapped
        return is_private_v4((std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) |
                             (std::uint32_t(b[14]) << 8) | b[15]);
    }
    bool all_zero_but_last = zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
    if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    // The mask drops the lowest bit, so both fc and fd match.
    if ((b[0] & 0xFE) == 0xFC) return true;                             // fc00::/7
    // Only the top two bits of the second byte count, which takes in fe80 to febf.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;            // fe80::/10
    return false;
}

}  // namespace orvik::browser
