// The connected-address rule of the web tools, as the peer check of an HTTP request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace orvik::web {

// The check for a request whose URL named `named_host`. On every hop a peer
// in the local or private ranges is refused, unless the hop's host is the
// named host and that host is itself local or private by name (so the call
// that named it asked for approval), or the peer is a proxy that the
// environment configures (http_proxy, https_proxy, all_proxy and their upper
// case forms, as curl reads them): behind a proxy the destination is the
// proxy's to reach.
std::function<std::optional<std::string>(const http::Peer&)> connected_address_check(std::string named_host);

// The refusal for one hop, or nothing when it may proceed; `hop_host` is the
// host of the hop's URL. The rule above without the proxy exception.
std::optional<std::string> check_connected_address(std::string_view hop_host, std::string_view peer_ip,
                                                   std::string_view named_host);

}  // namespace orvik::web
