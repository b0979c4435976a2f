// Which proxy of the environment a request uses, read as libcurl reads the variables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::http {

// A proxy a variable names. `scheme` is the proxy's own ("http" when the value
// writes none); `host` is as the URL parser gives it (IPv6 in brackets); the
// port is 443 for an https proxy and 1080 for the others when none is written.
// An empty host is a value libcurl cannot use: the transfer fails.
struct Proxy {
    std::string scheme;
    std::string host;
    int port = 0;
};

// The proxy variables of an environment (http_proxy, https_proxy, all_proxy,
// no_proxy and their upper-case forms) as a value. Threads read these instead
// of the environment, which writing while they run would make undefined: the
// process's are taken once at start-up, and tests hand in their own.
class ProxyEnvironment {
public:
    ProxyEnvironment() = default;  // none set
    explicit ProxyEnvironment(std::map<std::string, std::string, std::less<>> values);
    // This process's environment as it is now.
    static ProxyEnvironment of_process();

    // As the free functions below, for these variables.
    std::optional<Proxy> proxy_for(std::string_view scheme, std::string_view host) const;
    bool bypassed(std::string_view host) const;

private:
    // The value, or nullptr when unset or empty.
    const char* variable(std::string_view name) const;
    std::map<std::string, std::string, std::less<>> values_;
};

// This process's proxy variables as start-up found them: main takes the
// snapshot before any thread runs.
const ProxyEnvironment& startup_proxy_environment();

// The proxy variables a component with threads of its own goes by: the
// start-up snapshot unless a test hands in its own.
using ProxyVariables = std::function<ProxyEnvironment()>;

// The proxy a request of `scheme` ("http", "https") to `host` goes through:
// "{scheme}_proxy", then its upper-case form (not for http, which libcurl never
// reads upper case), then all_proxy and ALL_PROXY; empty values count as unset.
// Nothing when none is set or no_proxy names the host.
// Read from this process's environment as it is now, as libcurl reads it for
// a transfer on the calling thread.
std::optional<Proxy> proxy_for(std::string_view scheme, std::string_view host);

// Whether no_proxy (else NO_PROXY) exempts the host: "*" alone exempts every
// host; entries are separated by commas or blanks; a name matches itself and
// every name under it (leading and trailing dots ignored, any case); an IP
// literal matches an address or CIDR range of its family ("10.0.0.0/8").
bool bypassed(std::string_view host);

}  // namespace orvik::http
