// The forwarding proxy every managed browser sends its traffic through: the
// local-address rule applied where the browser's connections are really made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "browser/origin_ledger.hpp"
#include "http/proxy_env.hpp"
#include "types/error.hpp"
#include "web/origin.hpp"

namespace orvik::browser {

// The numeric addresses a host name resolves to; tests stand in for DNS.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// getaddrinfo's answer; empty when the name does not resolve.
std::vector<std::string> system_resolve(const std::string& host);

// A proxy on 127.0.0.1 (CONNECT tunnels and plain-http forwarding, WebSocket
// upgrades included). It resolves each host itself and connects only to an
// address the connected-address rule lets through for that origin, so the
// address checked is the address used. Behind a proxy the environment
// configures for http, it hands requests on to it; then the host is judged by
// its name and where this machine resolves it. The proxy's own port is
// orvik's own while it lives (web::OwnPorts): refused on local addresses even
// when approved. Only the browser the session started may use it: another
// local process would otherwise borrow the session's approvals.
class ForwardingProxy {
public:
    // `proxies` names the upstream (the start-up snapshot when empty).
    static Result<std::unique_ptr<ForwardingProxy>> start(std::shared_ptr<OriginLedger> ledger, Resolver resolver,
                                                          http::ProxyVariables proxies = {});
    ~ForwardingProxy();
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // From now on connections are served when a process of the tree rooted at
    // `browser` opened them; until then, and for any other process, none is.
    void admit_process_tree(pid_t browser);

    struct State;

private:
    ForwardingProxy() = default;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace orvik::browser
