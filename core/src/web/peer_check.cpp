// The local-address rule on each hop: by the host named, the address reached, and the proxy that really takes the hop.
#include "web/peer_check.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "http/address_policy.hpp"
#include "http/proxy_env.hpp"
#include "http/url.hpp"
#include "util/ip_literal.hpp"
#include "web/own_ports.hpp"

namespace orvik::web {
namespace {

// The numeric form of an address text, so "::1" and "0:0::1" compare equal.
std::optional<std::string> canonical_ip(std::string_view text) {
    // The copy ends the text with a null for inet_pton, which a string_view does not promise, and
    // dropping the brackets lets a URL host such as "[::1]" parse.
    const std::string ip(util::strip_ipv6_brackets(text));
    char out[INET6_ADDRSTRLEN] = {};
    unsigned char raw[16];
    // raw has room for the 16 bytes of an IPv6 address; the IPv4 attempt fills just four of them.
    if (inet_pton(AF_INET, ip.c_str(), raw) == 1 && inet_ntop(AF_INET, raw, out, sizeof out)) return out;
    if (inet_pton(AF_INET6, ip.c_str(), raw) == 1 && inet_ntop(AF_INET6, raw, out, sizeof out)) return out;
    // A host name ends here too, which is how is_configured_proxy tells a proxy given by name from
    // one given by address.
    return std::nullopt;
}

std::string own_port_refusal(const Origin& destination) {
    return fmt::format("refused to connect to {}: port {} on this machine is one of orvik's own", destination.text(),
                       destination.port);
}

}  // namespace

std::vector<std::string> resolve_addresses(const std::string& host) {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list one address several times, once for each type.
    // The family stays unspecified, so IPv4 and IPv6 addresses both come back.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> out;
    // A failed lookup gives an empty list, which is_local_through_proxy takes as "not local".
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        else if (a->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
        // text stays empty for a family other than the two above, and such an entry is skipped.
        if (*text && std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    freeaddrinfo(found);
    return out;
}

// Proxy names are resolved here, on the rare path of a local peer only.
bool is_configured_proxy(const http::Peer& peer) {
    const auto hop = http::parse_url(peer.url);
    const auto peer_ip = canonical_ip(peer.ip);
    // Without a readable URL and a numeric peer address nothing can be matched, so the peer gets
    // no exemption.
    if (!hop || !peer_ip) return false;
    const auto proxy = http::proxy_for(hop->scheme, hop->host);
    // The port is compared before the addresses, so a peer on another port costs no name lookup.
    if (!proxy || proxy->host.empty() || proxy->port != peer.port) return false;
    // A proxy given as an address is settled here, equal or not, without asking the resolver.
    if (const auto literal = canonical_ip(proxy->host)) return *literal == *peer_ip;
    for (const auto& ip : resolve_addresses(proxy->host))
        if (canonical_ip(ip) == peer_ip) return true;
    return false;
}

std::optional<std::string> check_connected_address(const Origin& destination, std::string_view peer_ip,
                                                   std::span<const Origin> approved) {
    // The order of these tests carries the rule. A public address passes first, so a port number
    // orvik holds here is no obstacle on another machine; the own-port test then comes before the
    // approved list, so approval cannot lift it.
    if (!http::is_local_or_private_address(peer_ip)) return std::nullopt;
    if (is_own_port(destination.port)) return own_port_refusal(destination);
    if (contains_destination(approved, destination)) return std::nullopt;
    return fmt::format("refused to connect to {} at the local or private address {}: that origin has not been "
                       "approved",
                       destination.text(), peer_ip);
}

bool is_local_through_proxy(const std::string& host, const Resolver& resolve) {
    // The name is tested first, which spares a lookup for hosts such as "localhost".
    if (http::is_local_or_private_host(host)) return true;
    for (const auto& ip : resolve(host))
        if (http::is_local_or_private_address(ip)) return true;
    return false;
}

std::optional<std::string> check_proxied_destination(const Origin& destination, std::span<const Origin> approved,
                                                     const Resolver& resolve) {
    if (!is_local_through_proxy(destination.host, resolve)) return std::nullopt;
    if (is_own_port(destination.port)) return own_port_refusal(destination);
    if (contains_destination(approved, destination)) return std::nullopt;
    return fmt::format("refused to reach {} through the proxy: it is a local or private origin that has not been "
                       "approved",
                       destination.text());
}

std::function<std::optional<std::string>(const http::Peer&)> connected_address_check(std::string_view url) {
    std::vector<Origin> approved;
    if (auto named = origin_of(url); named && http::is_local_or_private_host(named->host)) approved.push_back(*named);
    // The closure owns its list, so it can be called after this function has returned and `url` is
    // gone.
    return [approved = std::move(approved)](const http::Peer& peer) -> std::optional<std::string> {
        const auto hop = origin_of(peer.url);
        const auto parsed = http::parse_url(peer.url);
        // A hop whose URL cannot be read is refused, since there is no origin to compare with the
        // approved one.
        if (!hop || !parsed) return fmt::format("refused to connect to the address {} for an unreadable URL", peer.ip);
        // A hop a proxy takes is judged by the host it names: the proxy resolves it.
        const bool proxied = http::proxy_for(parsed->scheme, parsed->host).has_value();
        if (proxied) {
            // This must come before the address test: peer.ip belongs to the proxy here, and the
            // exemption below would otherwise let a local destination through unjudged.
            if (auto refusal = check_proxied_destination(*hop, approved, resolve_addresses)) return refusal;
        }
        if (auto refusal = check_connected_address(*hop, peer.ip, approved))
            return proxied && is_configured_proxy(peer) ? std::nullopt : refusal;
        // Covers a direct hop whose host is local by name although the address reached is not,
        // which the address test lets pass. A proxied hop has had its name judged already.
        if (!proxied && http::is_local_or_private_host(hop->host) && !contains_destination(approved, *hop))
            return fmt::format("refused to connect to {}: it is a local or private origin that has not been approved",
                               hop->text());
        return std::nullopt;
    };
}

}  // namespace orvik::web
