// The proxy variables and no_proxy's matching rules.
#include "http/proxy_env.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "http/url.hpp"
#include "util/ascii.hpp"
#include "util/ip_literal.hpp"

namespace orvik::http {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether the first `bits` bits of two addresses of one family agree; 0 bits means all of them.
bool cidr_match(int family, const std::string& address, std::string range) {
    const int width = family == AF_INET ? 32 : 128;
    int bits = width;
    if (const auto slash = range.find('/'); slash != std::string::npos) {
        bits = std::atoi(range.c_str() + slash + 1);
        range.resize(slash);
        if (bits == 0) bits = width;
    }
    unsigned char a[16], b[16];
    // An entry that is a host name or an address of the other family cannot be parsed here, so it
    // simply does not match.
    if (bits < 0 || bits > width || inet_pton(family, address.c_str(), a) != 1 ||
        inet_pton(family, range.c_str(), b) != 1)
        return false;
    // Whole bytes are compared first, then the remaining high bits: a /20 takes two bytes and the
    // mask 0xF0 on the third.
    const int bytes = bits / 8, rest = bits % 8;
    if (std::memcmp(a, b, std::size_t(bytes)) != 0) return false;
    // The test for rest comes first because with a full-width prefix there is no further byte to
    // read: for /128, bytes is 16, one past the end.
    return rest == 0 || ((a[bytes] ^ b[bytes]) & (0xFF << (8 - rest)) & 0xFF) == 0;
}

}  // namespace

ProxyEnvironment::ProxyEnvironment(std::map<std::string, std::string, std::less<>> values)
    : values_(std::move(values)) {}

ProxyEnvironment ProxyEnvironment::of_process() {
    std::map<std::string, std::string, std::less<>> values;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text = *entry;
        const auto equals = text.find('=');
        const std::string_view name = text.substr(0, equals);
        // Only all-lower or all-upper endings are taken, so "Http_Proxy" is ignored. The same test
        // also collects no_proxy and all_proxy. If a name occurs twice, emplace keeps the first.
        if (equals != std::string_view::npos && (name.ends_with("_proxy") || name.ends_with("_PROXY")))
            values.emplace(name, text.substr(equals + 1));
    }
    return ProxyEnvironment(std::move(values));
}

const ProxyEnvironment& startup_proxy_environment() {
    // Filled once, on the first call, and not changed by later edits to the environment. The free
    // functions bypassed() and proxy_for() read the environment afresh each time.
    static const ProxyEnvironment snapshot = ProxyEnvironment::of_process();
    return snapshot;
}

const char* ProxyEnvironment::variable(std::string_view name) const {
    const auto found = values_.find(name);
    // An empty value counts as unset, so an empty no_proxy lets NO_PROXY be tried. The pointer
    // leads into values_ and must not outlive this object.
    return found != values_.end() && !found->second.empty() ? found->second.c_str() : nullptr;
}

bool bypassed(std::string_view host) { return ProxyEnvironment::of_process().bypassed(host); }

std::optional<Proxy> proxy_for(std::string_view scheme, std::string_view host) {
    return ProxyEnvironment::of_process().proxy_for(scheme, host);
}

bool ProxyEnvironment::bypassed(std::string_view host) const {
    const char* value = variable("no_proxy");
    if (!value) value = variable("NO_PROXY");
    if (!value || host.empty()) return false;
    // The star works only as the entire value; inside a list it is compared like any other name.
    if (std::strcmp(value, "*") == 0) return true;

    int family = 0;
    std::string name;
    // The family found here picks the matching rule below: addresses are compared bit by bit, and
    // names, with family 0, by suffix. An opening bracket without its partner leaves the length
    // unchanged and matches nothing.
    if (host.front() == '[') {
        const std::string_view bare = util::strip_ipv6_brackets(host);
        if (bare.size() == host.size()) return false;
        name = std::string(bare);
        family = AF_INET6;
    } else {
        name = std::string(host);
        unsigned char raw[16];
        if (inet_pton(AF_INET, name.c_str(), raw) == 1)
            family = AF_INET;
        else if (inet_pton(AF_INET6, name.c_str(), raw) == 1)
            family = AF_INET6;
        else if (name.back() == '.')
            name.pop_back();
    }

    std::string_view list = value;
    while (!list.empty()) {
        while (!list.empty() && (is_blank(list.front()) || list.front() == ',')) list.remove_prefix(1);
        std::size_t length = 0;
        while (length < list.size() && !is_blank(list[length]) && list[length] != ',') ++length;
        std::string_view entry = list.substr(0, length);
        list.remove_prefix(length);
        // Reached when only separators were left; the list is then empty and the loop ends.
        if (entry.empty()) continue;
        if (family != 0) {
            if (cidr_match(family, name, std::string(entry))) return true;
            continue;
        }
        // One dot is trimmed from each end, so ".example.com" and "example.com." both mean
        // "example.com". An entry of a single dot becomes empty and is skipped.
        if (entry.back() == '.') entry.remove_suffix(1);
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (entry.size() == name.size() && util::ascii_iequal(entry, name)) return true;
        // A suffix counts only at a label boundary: "example.com" covers "api.example.com" but not
        // "badexample.com", where the character before the suffix is 'd'. The size check keeps the
        // index from going below zero.
        if (entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
            util::ascii_iequal(entry, std::string_view(name).substr(name.size() - entry.size())))
            return true;
    }
    return false;
}

std::optional<Proxy> ProxyEnvironment::proxy_for(std::string_view scheme, std::string_view host) const {
    std::string name = util::ascii_lower(scheme) + "_proxy";
    const char* value = variable(name);
    // Upper-case HTTP_PROXY is left out on purpose of the lookup, as CGI servers fill that name
    // from a request's Proxy header. Other schemes do fall back, for example from https_proxy to
    // HTTPS_PROXY.
    if (!value && name != "http_proxy") {
        for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
        value = variable(name);
    }
    if (!value) value = variable("all_proxy");
    if (!value) value = variable("ALL_PROXY");
    if (!value || bypassed(host)) return std::nullopt;
    const auto url = parse_url(value, {.guess_scheme = true, .any_scheme = true});
    // A value that cannot be read gives an empty Proxy, not nullopt, so the caller can tell a bad
    // setting from having no proxy at all.
    if (!url) return Proxy{};
    return Proxy{url->scheme, url->host, url->port.value_or(url->scheme == "https" ? 443 : 1080)};
}

}  // namespace orvik::http
