// The local-address rule of the web tools, on each hop of a request: by the host it names and the address it reaches.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "web/origin.hpp"

namespace orvik::web {

// The numeric addresses a host name resolves to; tests stand in for DNS.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

// The rule for a connection about to be made: an address in the local or
// private ranges is refused on one of orvik's own ports (web::is_own_port),
// approved or not, and otherwise unless the destination's origin is one of
// the approved ones. The refusal names the origin and the address; nothing
// when the connection may go ahead.
std::optional<std::string> check_connected_address(const Origin& destination, std::string_view peer_ip,
                                                   std::span<const Origin> approved);

// Whether a destination a proxy reaches is local: its host is local by name
// (http::is_local_or_private_host), or this machine's resolver resolves it to
// a local or private address. A name that does not resolve here is not local:
// proxies resolve names their clients cannot.
bool is_local_through_proxy(const std::string& host, const Resolver& resolve);

// The same rule for a destination reached through a proxy, where only the
// host it names can be judged: a local one is refused on orvik's own ports,
// and otherwise unless its origin is approved.
std::optional<std::string> check_proxied_destination(const Origin& destination, std::span<const Origin> approved,
                                                     const Resolver& resolve);

// The numeric addresses a host name resolves to (getaddrinfo), each once; empty when it does not.
std::vector<std::string> resolve_addresses(const std::string& host);

// Whether the peer is the proxy the environment configures for the hop's URL
// (http::proxy_for): a connection that really goes through it.
bool is_configured_proxy(const http::Peer& peer);

// The check for a request to `url`, asked on every hop: the URL's own origin
// counts as approved when its host is local or private by name (so the call
// that named it asked for approval). A hop a proxy takes is judged by the
// host it names; a direct one by that host and by the address connected to,
// where the proxy itself, when it really is the hop's proxy, is exempt.
std::function<std::optional<std::string>(const http::Peer&)> connected_address_check(std::string_view url);

}  // namespace orvik::web
