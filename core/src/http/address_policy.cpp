// The loopback and local or private ranges, on names, literals and connected peers.
#include "http/address_policy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "http/url.hpp"
#include "util/ascii.hpp"
#include "util/ip_literal.hpp"

namespace orvik::http {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

bool is_loopback_v4(std::uint32_t a) { return in_v4(a, 0x7F000000, 8); }

bool is_local_v4(std::uint32_t a) {
    return is_loopback_v4(a) || in_v4(a, 0x0A000000, 8) || in_v4(a, 0xAC100000, 12) || in_v4(a, 0xC0A80000, 16) ||
           in_v4(a, 0xA9FE0000, 16) || in_v4(a, 0x00000000, 8) || in_v4(a, 0x64400000, 10) ||
           in_v4(a, 0xC6120000, 15);
}

std::uint32_t v4_at(const Bytes& b, int at) {
    // The casts come before the shifts because a byte would otherwise be promoted to a signed int,
    // which 0x80 or more shifted by 24 does not fit.
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The range is half open: to itself is not looked at.
bool zero(const Bytes& b, int from, int to) {
    for (int i = from; i < to; ++i)
        if (b[i] != 0) return false;
    return true;
}

// The IPv4 address an IPv6 one stands for: IPv4-mapped (::ffff:a.b.c.d) or NAT64 (64:ff9b::a.b.c.d).
std::optional<std::uint32_t> carried_v4(const Bytes& b) {
    if (zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4_at(b, 12);
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(b, 4, 12)) return v4_at(b, 12);
    return std::nullopt;
}

// v6 tells which member counts: bytes when it is set, in network order, otherwise v4 in host
// order.
struct Address {
    bool v6 = false;
    std::uint32_t v4 = 0;
    Bytes bytes{};
};

// A numeric address as inet_pton reads it: brackets and an IPv6 zone are allowed around it.
std::optional<Address> read_address(std::string_view text) {
    text = util::strip_ipv6_brackets(text);
    // Without a '%' find gives npos and the whole text is kept. The copy also supplies the
    // terminating NUL that inet_pton needs.
    std::string ip(text.substr(0, text.find('%')));
    in_addr v4{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return Address{false, ntohl(v4.s_addr), {}};
    Address out;
    out.v6 = true;
    if (inet_pton(AF_INET6, ip.c_str(), out.bytes.data()) != 1) return std::nullopt;
    return out;
}

}  // namespace

bool is_loopback(std::string_view host) {
    if (util::ascii_iequal(host, "localhost")) return true;
    // Has to come before read_address, which would drop the zone and let "::1%lo" count as
    // loopback.
    if (host.find('%') != std::string_view::npos) return false;
    const auto address = read_address(host);
    if (!address) return false;
    if (!address->v6) return is_loopback_v4(address->v4);
    const Bytes& b = address->bytes;
    if (zero(b, 0, 15) && b[15] == 1) return true;
    // Only the mapped form is unpacked here, so carried_v4 is not used: it would also make the
    // NAT64 address 64:ff9b::7f00:1 loopback.
    return zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF && is_loopback_v4(v4_at(b, 12));
}

bool is_local_or_private_address(std::string_view ip) {
    const auto address = read_address(ip);
    if (!address) return false;
    if (!address->v6) return is_local_v4(address->v4);
    const Bytes& b = address->bytes;
    if (const auto v4 = carried_v4(b)) return is_local_v4(*v4);
    if (zero(b, 0, 15) && b[15] <= 1) return true;  // :: and ::1
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0x80) == 0x80);  // fc00::/7, fe80::/10, fec0::/10
}

bool is_local_or_private_host(std::string_view host) {
    // The name is normalised first, so "LocalHost." compares equal to "localhost" and "0x7f.1"
    // reaches the address check in a form inet_pton can read.
    const std::string name = host_key(host);
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    return is_local_or_private_address(name);
}

}  // namespace orvik::http
