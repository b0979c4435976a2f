// The connected-address rule of the web tools, as the peer check of an HTTP request.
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

// The one rule for a connection about to be made: an address in the local or
// private ranges is refused unless the destination's origin is one of the
// approved ones. The refusal names the origin and the address; nothing when
// the connection may go ahead.
std::optional<std::string> check_connected_address(const Origin& destination, std::string_view peer_ip,
                                                   std::span<const Origin> approved);

// The numeric addresses a host name resolves to (getaddrinfo), each once; empty when it does not.
std::vector<std::string> resolve_addresses(const std::string& host);

// Whether the peer is the proxy the environment configures for the hop's URL
// (http::proxy_for): behind a proxy the destination is the proxy's to reach.
bool is_configured_proxy(const http::Peer& peer);

// The check for a request to `url`, asked on every hop: the URL's own origin
// counts as approved when its host is local or private by name (so the call
// that named it asked for approval); a configured proxy is exempt.
std::function<std::optional<std::string>(const http::Peer&)> connected_address_check(std::string_view url);

}  // namespace orvik::web
