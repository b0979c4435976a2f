// The browser's forwarding proxy: one thread per browser connection, each resolving,
// checking and connecting its destination itself.
#include "browser/proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "browser/message_head.hpp"
#include "http/address_policy.hpp"
#include "http/proxy_env.hpp"
#include "platform/socket_owner.hpp"
#include "util/fd_io.hpp"
#include "util/ip_literal.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"
#include "web/own_ports.hpp"
#include "web/peer_check.hpp"

namespace orvik::browser {

std::vector<std::string> system_resolve(const std::string& host) { return web::resolve_addresses(host); }

struct ForwardingProxy::State {
    std::shared_ptr<OriginLedger> ledger;
    Resolver resolver;
    http::ProxyVariables proxies;
    // The proxy's own port, out of reach for every tool while the proxy lives.
    std::unique_ptr<web::OwnPorts> own_ports;
    // Set once the browser runs; read by every connection's thread.
    std::mutex owners_mutex;
    std::shared_ptr<platform::ProcessTreeSockets> owners;
    util::UniqueFd listener;
    // Closing the write end wakes every thread that polls the read end: the proxy's end.
    util::UniqueFd wake_read, wake_write;
};

namespace {

using State = ForwardingProxy::State;

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr int kHeadTimeoutMs = 30'000;
constexpr int kConnectTimeoutMs = 15'000;

// Waits until `fd` is ready for `events`; false on the proxy's end, an error or the time-out.
bool wait_for(const State& state, int fd, short events, int timeout_ms) {
    pollfd fds[2] = {{fd, events, 0}, {state.wake_read.get(), POLLIN, 0}};
    while (true) {
        const int n = ::poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fds[1].revents) return false;
        return true;
    }
}

bool write_all(const State& state, int fd, std::string_view bytes) {
    int error = 0;
    return util::write_all_nonblocking(fd, bytes, true, [&] { return wait_for(state, fd, POLLOUT, -1); }, error) ==
           util::FullWrite::Done;
}

// Reads until the end of a message head; what follows it stays in `rest`.
std::optional<std::string> read_head(const State& state, int fd, std::string& rest) {
    std::string data = std::move(rest);
    rest.clear();
    while (true) {
        if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
            rest = data.substr(end + 4);
            data.resize(end + 4);
            return data;
        }
        if (data.size() > kMaxHead || !wait_for(state, fd, POLLIN, kHeadTimeoutMs)) return std::nullopt;
        std::array<char, 16 * 1024> buffer;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        data.append(buffer.data(), std::size_t(n));
    }
}


void answer(const State& state, int fd, int status, std::string_view reason, const std::string& text) {
    write_all(state, fd,
              fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                          "Connection: close\r\n\r\n{}",
                          status, reason, text.size(), text));
}

// Copies both ways until both sides have ended or the proxy ends.
void relay(const State& state, int client, int upstream, std::string to_upstream, bool rewrite_response) {
    if (!to_upstream.empty() && !write_all(state, upstream, to_upstream)) return;
    std::string response_head;  // gathered while the final response head is still to be rewritten
    bool client_open = true, upstream_open = true;
    std::array<char, 64 * 1024> buffer;
    while (client_open || upstream_open) {
        // A side that has ended is left out: poll would report its hang-up again and again.
        pollfd fds[3] = {{client_open ? client : -1, POLLIN, 0},
                         {upstream_open ? upstream : -1, POLLIN, 0},
                         {state.wake_read.get(), POLLIN, 0}};
        const int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fds[2].revents) return;
        for (int side = 0; side < 2; ++side) {
            if (!fds[side].revents) continue;
            const int from = side == 0 ? client : upstream, to = side == 0 ? upstream : client;
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                (side == 0 ? client_open : upstream_open) = false;
                ::shutdown(to, SHUT_WR);
                // A response ended: the browser's connection goes with it.
                if (side == 1) return;
                continue;
            }
            std::string_view bytes(buffer.data(), std::size_t(got));
            if (side == 1 && rewrite_response) {
                response_head.append(bytes);
                std::string out;
                // Interim answers pass as they are; the final one says the connection closes.
                while (rewrite_response) {
                    const auto end = response_head.find("\r\n\r\n");
                    if (end == std::string::npos) break;
                    const std::string text = response_head.substr(0, end + 4);
                    response_head.erase(0, end + 4);
                    const MessageHead head = parse_head(text);
                    const auto space = head.first_line.find(' ');
                    const int status = space == std::string::npos ? 0 : std::atoi(head.first_line.c_str() + space + 1);
                    if (status >= 100 && status < 200 && status != 101) {
                        out += text;
                        continue;
                    }
                    out += status == 101 ? text : rewrite_head(head.first_line, head, false);
                    out += response_head;
                    response_head.clear();
                    rewrite_response = false;
                }
                if (response_head.size() > kMaxHead) return;
                if (!out.empty() && !write_all(state, to, out)) return;
                continue;
            }
            if (!write_all(state, to, bytes)) return;
        }
    }
}

util::UniqueFd connect_to(const State& state, const std::string& ip, int port) {
    sockaddr_storage ss{};
    socklen_t length = 0;
    if (ip.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(std::uint16_t(port));
        if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return {};
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(std::uint16_t(port));
        if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return {};
        length = sizeof *a;
    }
    util::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), length) == 0) return fd;
    if (errno != EINPROGRESS || !wait_for(state, fd.get(), POLLOUT, kConnectTimeoutMs)) return {};
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) return {};
    return fd;
}

bool is_ip_literal(const std::string& host) {
    unsigned char raw[16];
    const std::string bare(util::strip_ipv6_brackets(host));
    return ::inet_pton(AF_INET, bare.c_str(), raw) == 1 || ::inet_pton(AF_INET6, bare.c_str(), raw) == 1;
}

// The http proxy the environment names for a tunnel or for plain http; other
// kinds of proxy are not spoken here.
std::optional<http::Proxy> configured_proxy(const State& state, bool tunnel, const std::string& host) {
    auto proxy = state.proxies().proxy_for(tunnel ? "https" : "http", host);
    if (!proxy || proxy->scheme != "http") return std::nullopt;
    return proxy;
}

std::string blocked_text(const web::Origin& origin) {
    return fmt::format("orvik blocked this request: {} is a local or private origin that has not been approved in "
                       "this browser session.",
                       origin.text());
}

// The addresses the origin's host leads to: a literal's own, else what the resolver says.
std::vector<std::string> destination_addresses(const State& state, const web::Origin& origin) {
    if (is_ip_literal(origin.host)) return {std::string(util::strip_ipv6_brackets(origin.host))};
    return state.resolver(origin.host);
}

// The rule for one address of a destination, on the direct path and behind
// an upstream proxy alike: a local address is refused on one of orvik's own
// ports, and otherwise unless the origin was approved at that very address
// (an approval covers the addresses the name led to when it was given, not
// where it leads now).
bool address_refused(const State& state, const web::Origin& origin, const std::string& ip,
                     const std::vector<web::Origin>& approved) {
    return web::check_connected_address(origin, ip, approved) ||
           (http::is_local_or_private_address(ip) && !state.ledger->permits(origin, ip));
}

// The destination's connection, resolved and checked here; empty with `blocked`
// set when the rule refused every address.
util::UniqueFd connect_checked(const State& state, const web::Origin& origin, bool& blocked) {
    const auto approved = state.ledger->approved();
    blocked = false;
    for (const auto& ip : destination_addresses(state, origin)) {
        if (address_refused(state, origin, ip, approved)) {
            blocked = true;
            continue;
        }
        if (auto fd = connect_to(state, ip, origin.port)) return fd;
    }
    return {};
}

// Behind an upstream proxy the proxy resolves the name, so the destination is
// judged by every address this machine resolves it to, each under the direct
// path's rule; a name local by itself that does not resolve here needs its
// origin approved (and never an own port).
bool proxied_destination_refused(const State& state, const web::Origin& origin) {
    const auto approved = state.ledger->approved();
    const auto addresses = destination_addresses(state, origin);
    if (addresses.empty())
        return http::is_local_or_private_host(origin.host) &&
               (web::is_own_port(origin.port) || !web::contains_destination(approved, origin));
    for (const auto& ip : addresses)
        if (address_refused(state, origin, ip, approved)) return true;
    return false;
}

// The DevTools guard never sees a WebSocket handshake: one to an approved
// origin passes only from a document of an approved origin, as its Origin field says.
bool handshake_allowed(const State& state, const MessageHead& head, const web::Origin& origin) {
    if (!head.has_token("connection", "upgrade") || !head.field("upgrade") || !state.ledger->is_approved(origin))
        return true;
    const auto* from = head.field("origin");
    const auto from_origin = from ? web::origin_of(*from) : std::nullopt;
    return from_origin && state.ledger->is_approved(*from_origin);
}

// The browser tunnels ws:// through the proxy too: inside a tunnel to an
// approved origin, what is not TLS is read as a request head and judged as
// above (answered 403 inside the tunnel when refused). `rest` then holds it again.
bool tunnelled_handshake_allowed(const State& state, int client, const web::Origin& origin, std::string& rest) {
    constexpr unsigned char kTlsHandshake = 0x16;
    if (rest.empty()) {
        if (!wait_for(state, client, POLLIN, kHeadTimeoutMs)) return false;
        unsigned char first = 0;
        if (::recv(client, &first, 1, MSG_PEEK) != 1) return false;
        if (first == kTlsHandshake) return true;
    } else if (static_cast<unsigned char>(rest[0]) == kTlsHandshake) {
        return true;
    }
    const auto head_text = read_head(state, client, rest);
    if (!head_text) return false;
    if (!handshake_allowed(state, parse_head(*head_text), origin)) {
        state.ledger->record_refused_at_proxy(origin);
        answer(state, client, 403, "Forbidden", blocked_text(origin));
        return false;
    }
    rest = *head_text + rest;
    return true;
}

bool from_the_browser(State& state, int client) {
    std::shared_ptr<platform::ProcessTreeSockets> owners;
    {
        std::lock_guard lock(state.owners_mutex);
        owners = state.owners;
    }
    return owners && owners->opened_by_tree(client);
}

// One connection of the browser: one request or tunnel, then it closes.
void serve(std::shared_ptr<State> state, util::UniqueFd client) {
    std::string rest;
    const auto head_text = read_head(*state, client.get(), rest);
    if (!head_text) return;
    // Refused once its head is read: closing on unread bytes would reset the connection before the answer.
    if (!from_the_browser(*state, client.get()))
        return answer(*state, client.get(), 403, "Forbidden", "this proxy serves only the browser orvik started");
    const MessageHead head = parse_head(*head_text);
    const auto sp1 = head.first_line.find(' ');
    const auto sp2 = head.first_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return answer(*state, client.get(), 400, "Bad Request", "bad request");
    const std::string method = head.first_line.substr(0, sp1);
    const std::string target = head.first_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const bool tunnel = method == "CONNECT";

    std::optional<web::Origin> origin;
    std::string path;
    if (tunnel) {
        const auto colon = target.rfind(':');
        const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
        if (port > 0 && port < 65536) origin = web::make_origin("", target.substr(0, colon), port);
    } else if (auto parsed = web::origin_of(target); parsed && parsed->scheme == "http") {
        origin = std::move(parsed);
        const auto authority_end = target.find('/', target.find("//") + 2);
        path = authority_end == std::string::npos ? "/" : target.substr(authority_end);
        if (const auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    }
    if (!origin) return answer(*state, client.get(), 400, "Bad Request", "unsupported request");
    if (!tunnel && !handshake_allowed(*state, head, *origin)) {
        state->ledger->record_refused_at_proxy(*origin);
        return answer(*state, client.get(), 403, "Forbidden", blocked_text(*origin));
    }

    util::UniqueFd upstream;
    const auto via = configured_proxy(*state, tunnel, origin->host);
    if (via) {
        if (proxied_destination_refused(*state, *origin)) {
            state->ledger->record_refused_at_proxy(*origin);
            return answer(*state, client.get(), 403, "Forbidden", blocked_text(*origin));
        }
        const std::string proxy_host(util::strip_ipv6_brackets(via->host));
        const auto proxy_addresses =
            is_ip_literal(proxy_host) ? std::vector<std::string>{proxy_host} : system_resolve(proxy_host);
        for (const auto& ip : proxy_addresses)
            if ((upstream = connect_to(*state, ip, via->port))) break;
    } else {
        bool blocked = false;
        upstream = connect_checked(*state, *origin, blocked);
        if (!upstream && blocked) {
            state->ledger->record_refused_at_proxy(*origin);
            return answer(*state, client.get(), 403, "Forbidden", blocked_text(*origin));
        }
    }
    if (!upstream) return answer(*state, client.get(), 502, "Bad Gateway", "could not connect to " + origin->text());

    if (tunnel) {
        if (via) {
            // The upstream proxy's own answer to the tunnel goes back to the browser.
            return relay(*state, client.get(), upstream.get(),
                         fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target) + rest, false);
        }
        if (!write_all(*state, client.get(), "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
        if (state->ledger->is_approved(*origin) && !tunnelled_handshake_allowed(*state, client.get(), *origin, rest))
            return;
        return relay(*state, client.get(), upstream.get(), std::move(rest), false);
    }
    const bool upgrade = head.has_token("connection", "upgrade") && head.field("upgrade");
    const std::string line = fmt::format("{} {} HTTP/1.1", method, via ? target : path);
    relay(*state, client.get(), upstream.get(), rewrite_head(line, head, upgrade) + rest, true);
}

void accept_loop(std::shared_ptr<State> state) {
    while (wait_for(*state, state->listener.get(), POLLIN, -1)) {
        util::UniqueFd client(::accept4(state->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) continue;
        // A response goes out in pieces as it arrives: Nagle would hold the last one back.
        const int one = 1;
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, state, std::move(client)).detach();
    }
}

}  // namespace

Result<std::unique_ptr<ForwardingProxy>> ForwardingProxy::start(std::shared_ptr<OriginLedger> ledger,
                                                                Resolver resolver, http::ProxyVariables proxies) {
    const auto os_error = [](const char* what) {
        return std::unexpected(AgentError::tool_execution(
            "BrowserStart", fmt::format("browser proxy: {}: {}", what, util::os_error_message(errno))));
    };
    auto state = std::make_shared<State>();
    state->ledger = std::move(ledger);
    state->resolver = resolver ? std::move(resolver) : Resolver(system_resolve);
    state->proxies = proxies ? std::move(proxies) : [] { return http::startup_proxy_environment(); };
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return os_error("pipe");
    state->wake_read = util::UniqueFd(pipe_fds[0]);
    state->wake_write = util::UniqueFd(pipe_fds[1]);
    state->listener = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!state->listener) return os_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state->listener.get(), 128) != 0 ||
        ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return os_error("listen");
    std::unique_ptr<ForwardingProxy> proxy(new ForwardingProxy());
    proxy->port_ = ntohs(address.sin_port);
    state->own_ports = std::make_unique<web::OwnPorts>(std::vector<int>{proxy->port_});
    proxy->state_ = state;
    std::thread(accept_loop, std::move(state)).detach();
    return proxy;
}

void ForwardingProxy::admit_process_tree(pid_t browser) {
    auto owners = std::make_shared<platform::ProcessTreeSockets>(browser);
    std::lock_guard lock(state_->owners_mutex);
    state_->owners = std::move(owners);
}

ForwardingProxy::~ForwardingProxy() {
    // Every thread of the proxy polls the wake pipe: closing its write end ends them all.
    if (!state_) return;
    state_->own_ports.reset();
    state_->wake_write.reset();
}

}  // namespace orvik::browser
