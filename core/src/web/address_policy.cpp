// The local and private address ranges, on names, literals and connected peers.
#include "web/address_policy.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "util/ascii.hpp"
#include "web/url.hpp"

namespace orvik::web {
namespace {

// Classifies hosts and numeric addresses as local or private, and reduces destinations to an
// Origin that can be compared as text. Host names go through host_key, which settles case,
// brackets, trailing dots and IPv4 spelling before anything is matched. The address check then
// parses the text as IPv4 or IPv6 and tests its leading bits, while make_origin stores the settled
// host so that same_destination needs only string and port comparison.
bool is_local_v4(std::uint32_t a) {
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
           in(0x00000000, 8);
}

bool is_local_v6(const std::array<std::uint8_t, 16>& b) {
    bool zero_head = true;  // the first 10 bytes
    for (int i = 0; i < 10; ++i) zero_head = zero_head && b[i] == 0;
    if (zero_head && b[10] == 0xFF && b[11] == 0xFF) {
        // The last four bytes are joined high byte first, so ::ffff:7f00:1 becomes 0x7F000001 and
        // is judged as 127.0.0.1.
        return is_local_v4(std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 | std::uint32_t(b[14]) << 8 | b[15]);
    }
    if (zero_head && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1)
        return true;  // :: and ::1
    // Masking with 0xFE accepts both fc and fd; masking the second byte with 0xC0 accepts fe80
    // through febf and stops at fec0.
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// The host without brackets and trailing dots, ASCII lower case.
std::string normalized(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return util::ascii_lower(host);
}

// Hex, octal, short and single-number IPv4 forms ("0x7f.1", "2130706433")
// reach the same address as dotted decimal, so the URL parser normalises them.
std::string canonical_ipv4_form(const std::string& host) {
    // Names made only of these letters, such as "deadbeef.cafe", also pass on to the parser; when
    // it rejects one, the text is kept unchanged.
    if (host.empty() || host.find_first_not_of("0123456789abcdefx.") != std::string::npos) return host;
    auto parsed = parse_url("http://" + host + "/");
    return parsed ? parsed->host : host;
}

// One spelling per host, so two spellings of the same literal compare equal.
std::string host_key(std::string_view host) { return canonical_ipv4_form(normalized(host)); }

}  // namespace

bool is_local_or_private_address(std::string_view ip) {
    std::string text = normalized(ip);
    // inet_pton takes no zone suffix, so "fe80::1%eth0" is cut to "fe80::1" first.
    if (const auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    in_addr v4{};
    // s_addr is in network byte order, whereas is_local_v4 expects the first octet in the top
    // bits.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return is_local_v4(ntohl(v4.s_addr));
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return is_local_v6(v6);
    return false;
}

Origin make_origin(std::string_view scheme, std::string_view host, int port) {
    std::string name = host_key(host);
    if (name.find(':') != std::string::npos) {
        // IPv6: "[0:0::1]" and "[::1]" are one destination.
        std::string ip = name.substr(0, name.find('%'));
        unsigned char raw[16];
        char out[INET6_ADDRSTRLEN] = {};
        if (inet_pton(AF_INET6, ip.c_str(), raw) == 1 && inet_ntop(AF_INET6, raw, out, sizeof out)) ip = out;
        name = "[" + ip + "]";
    }
    return {util::ascii_lower(scheme), std::move(name), port};
}

std::optional<Origin> origin_of(std::string_view url) {
    const auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    int port = parsed->port.value_or(0);
    if (!parsed->port) port = parsed->scheme == "https" || parsed->scheme == "wss" ? 443 : 80;
    return make_origin(parsed->scheme, parsed->host, port);
}

std::string Origin::text() const {
    return scheme.empty() ? fmt::format("{}:{}", host, port) : fmt::format("{}://{}:{}", scheme, host, port);
}

bool same_destination(const Origin& a, const Origin& b) {
    // An empty scheme matches both http and https, which do not match each other, so this relation
    // is not transitive and cannot serve as a key equality.
    return a.host == b.host && a.port == b.port && (a.scheme.empty() || b.scheme.empty() || a.scheme == b.scheme);
}

bool contains_destination(std::span<const Origin> origins, const Origin& origin) {
    for (const auto& o : origins)
        if (same_destination(o, origin)) return true;
    return false;
}

bool is_local_or_private_host(std::string_view host) {
    const std::string name = host_key(host);
    // The dot in the suffix keeps "notlocalhost" from matching.
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    return is_local_or_private_address(name);
}

}  // namespace orvik::web
