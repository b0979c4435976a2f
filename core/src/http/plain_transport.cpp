// The plain-http transport: a strict URL reader and one exchange on a pooled socket.
#include "http/plain_transport.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "http/address_policy.hpp"
#include "util/ascii.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/syscalls.hpp"

namespace orvik::http::plain {
namespace {

using Clock = std::chrono::steady_clock;

// As libcurl: idle connections older than this are not reused, and a client keeps a few.
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
constexpr std::size_t kMaxIdleConnections = 8;
constexpr std::size_t kReadSize = 64 * 1024;

// unreserved, sub-delims, ':', '@', '/', '?' and %XX: all a path, query or fragment may hold.
bool is_uri_text(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !util::is_ascii_hex_digit(s[i + 1]) || !util::is_ascii_hex_digit(s[i + 2])) return false;
            i += 2;
        } else if (!util::is_ascii_alpha(c) && !util::is_ascii_digit(c) && (c == '\0' || !std::strchr("-._~!$&'()*+,;=:@/?", c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_dotted_quad(std::string_view s) {
    int parts = 0;
    while (true) {
        std::size_t n = 0;
        int value = 0;
        while (n < s.size() && util::is_ascii_digit(s[n])) value = value * 10 + (s[n++] - '0');
        if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
        ++parts;
        s.remove_prefix(n);
        if (s.empty()) return parts == 4;
        if (s[0] != '.' || parts == 4) return false;
        s.remove_prefix(1);
    }
}

bool is_plain_host(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
        return false;
    for (char c : host)
        if (!util::is_ascii_alpha(c) && !util::is_ascii_digit(c) && c != '-' && c != '.') return false;
    const auto last = host.rfind('.');
    const char first_of_last = host[last == std::string_view::npos ? 0 : last + 1];
    return util::is_ascii_alpha(first_of_last) || is_dotted_quad(host);
}

namespace {

std::string remove_dot_segments(std::string_view path) {
    std::string in(path), out;
    std::size_t i = 0;
    const auto drop_last = [&out] { out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/')); };
    while (i < in.size()) {
        const std::string_view rest = std::string_view(in).substr(i);
        if (rest.starts_with("../")) {
            i += 3;
        } else if (rest.starts_with("./")) {
            i += 2;
        } else if (rest.starts_with("/./")) {
            i += 2;
        } else if (rest == "/.") {
            in.replace(i, 2, "/");
        } else if (rest.starts_with("/../")) {
            i += 3;
            drop_last();
        } else if (rest == "/..") {
            in.replace(i, 3, "/");
            drop_last();
        } else if (rest == "." || rest == "..") {
            i = in.size();
        } else {
            const auto next = in.find('/', i + 1);
            const auto end = next == std::string::npos ? in.size() : next;
            out.append(in, i, end - i);
            i = end;
        }
    }
    return out;
}

}  // namespace

std::string Url::authority() const {
    const std::string name = is_ipv6 ? "[" + host + "]" : host;
    return port == 80 ? name : fmt::format("{}:{}", name, port);
}

bool Url::is_numeric_or_localhost() const { return is_ipv6 || is_dotted_quad(host) || is_loopback(host); }

std::optional<Url> parse_url(std::string_view text) {
    if (text.size() < 7 || !util::ascii_iequal(text.substr(0, 7), "http://")) return std::nullopt;
    std::string_view rest = text.substr(7);
    std::string_view fragment;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
        if (!is_uri_text(fragment.substr(1))) return std::nullopt;
    }
    const auto path_start = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, path_start);
    std::string_view path_query = path_start == std::string_view::npos ? "" : rest.substr(path_start);
    if (!is_uri_text(path_query)) return std::nullopt;

    Url url;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        in6_addr addr{};
        char canonical[INET6_ADDRSTRLEN] = {};
        // Only the canonical spelling: libcurl reports IPv6 addresses rewritten that way.
        if (::inet_pton(AF_INET6, url.host.c_str(), &addr) != 1 ||
            !::inet_ntop(AF_INET6, &addr, canonical, sizeof canonical) || url.host != canonical)
            return std::nullopt;
        url.is_ipv6 = true;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (!is_plain_host(url.host)) return std::nullopt;
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }
    if (has_port) {
        if (port_text.empty() || port_text.size() > 5 || port_text[0] == '0') return std::nullopt;
        int port = 0;
        for (char c : port_text) {
            if (!util::is_ascii_digit(c)) return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
        url.port = port;
    }

    const auto query_start = path_query.find('?');
    const std::string_view path = path_query.substr(0, query_start);
    const std::string_view query = query_start == std::string_view::npos ? "" : path_query.substr(query_start);
    std::string normal_path = path.empty() ? "/" : remove_dot_segments(path);
    if (normal_path.empty() || normal_path[0] != '/') normal_path.insert(0, "/");
    url.origin = "http://" + std::string(authority);
    url.target = normal_path + std::string(query);
    url.text = url.origin + url.target + std::string(fragment);
    return url;
}

std::string resolve_reference(const Url& base, std::string_view reference) {
    std::string ref;
    for (unsigned char c : reference) {
        if (c <= 0x20 || c >= 0x7f)
            ref += fmt::format("%{:02X}", c);
        else
            ref += char(c);
    }
    std::size_t scheme_end = 0;
    while (scheme_end < ref.size() &&
           (util::is_ascii_alpha(ref[scheme_end]) ||
            (scheme_end > 0 && (util::is_ascii_digit(ref[scheme_end]) || std::strchr("+.-", ref[scheme_end])))))
        ++scheme_end;
    if (scheme_end > 0 && scheme_end < ref.size() && ref[scheme_end] == ':') return ref;
    if (ref.starts_with("//")) return "http:" + ref;
    const std::string_view target = base.target;
    const std::string_view path = target.substr(0, target.find('?'));
    if (ref.starts_with('/')) return base.origin + ref;
    if (ref.starts_with('?')) return base.origin + std::string(path) + ref;
    if (ref.starts_with('#')) return base.origin + std::string(target) + ref;
    return base.origin + std::string(path.substr(0, path.rfind('/') + 1)) + ref;
}

// ---- the pool

util::UniqueFd ConnectionPool::take(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (std::size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].key != key) continue;
        util::UniqueFd fd = std::move(idle_[i].fd);
        const bool fresh = now - idle_[i].since < kMaxIdleAge;
        idle_.erase(idle_.begin() + std::ptrdiff_t(i));
        // Readable while idle means closed by the peer (or stray bytes): not reusable.
        pollfd p{fd.get(), POLLIN, 0};
        if (fresh && util::sys::poll(&p, 1, 0) == 0) return fd;
    }
    return {};
}

void ConnectionPool::give_back(const std::string& key, util::UniqueFd fd) {
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdleConnections) idle_.erase(idle_.begin());
    idle_.push_back({key, std::move(fd), Clock::now()});
}

// ---- one exchange

Exchange::Exchange(std::shared_ptr<ConnectionPool> pool, Limits limits)
    : pool_(std::move(pool)), limits_(limits), last_byte_(Clock::now()) {}

Exchange::~Exchange() = default;

Error Exchange::error(Error::Kind kind, std::string detail) const {
    const bool body = parser_ && parser_->headers_done();
    std::string_view phase;
    switch (kind) {
        case Error::Kind::Timeout:
            phase = "operation timed out";
            break;
        case Error::Kind::Decode:
            phase = body ? "error decoding response body" : "invalid response";
            break;
        default:
            phase = body ? "error reading response body" : "error sending request";
    }
    return {kind, fmt::format("{}: {}", phase, detail)};
}

Error Exchange::timed_out(Phase phase) const {
    const auto ms = [](Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    };
    if (phase == Phase::Connect)
        return error(Error::Kind::Timeout,
                     fmt::format("Connection timed out after {} milliseconds", ms(connect_started_)));
    return error(Error::Kind::Timeout, fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                                   ms(limits_.started), received_));
}

Result<short, Error> Exchange::wait(int fd, short events, Phase phase, std::stop_token stop) {
    if (stop.stop_possible() && !wake_read_) {
        int fds[2];
        if (util::sys::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return std::unexpected(error(Error::Kind::Other, "cannot wait: " + util::os_error_message(errno)));
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
    }
    std::stop_callback wake(stop, [w = wake_write_.get()] {
        const char byte = 1;
        [[maybe_unused]] const auto n = util::sys::write(w, &byte, 1);
    });
    while (true) {
        if (stop.stop_requested()) return std::unexpected(Error{Error::Kind::Cancelled, "request cancelled"});
        const auto now = Clock::now();
        std::optional<Clock::duration> left;
        const auto bound = [&](Clock::time_point until) {
            if (!left || until - now < *left) left = until - now;
        };
        if (limits_.timeout) {
            if (now >= limits_.started + *limits_.timeout) return std::unexpected(timed_out(Phase::Exchange));
            bound(limits_.started + *limits_.timeout);
        }
        if (phase == Phase::Connect && limits_.connect_timeout) {
            if (now >= connect_started_ + *limits_.connect_timeout) return std::unexpected(timed_out(Phase::Connect));
            bound(connect_started_ + *limits_.connect_timeout);
        }
        if (limits_.idle_timeout) {
            const auto limit = *limits_.idle_timeout;
            if (now >= last_byte_ + limit) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
                return std::unexpected(
                    Error{Error::Kind::Timeout,
                          seconds > 0 ? fmt::format("operation timed out: no data received for {} s", seconds)
                                      : fmt::format("operation timed out: no data received for {} ms", limit.count())});
            }
            bound(last_byte_ + limit);
        }
        int timeout_ms = -1;
        if (left) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
            timeout_ms = int(std::clamp<long long>(ms, 1, INT_MAX));
        }
        pollfd fds[2] = {{fd, events, 0}, {wake_read_.get(), POLLIN, 0}};
        const int n = util::sys::poll(fds, wake_read_ ? 2 : 1, timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error(Error::Kind::Other, "poll failed: " + util::os_error_message(errno)));
        }
        if (n > 0 && fds[1].revents) {
            // A stop may belong to an earlier wait: empty the pipe and look again.
            char drain[64];
            while (util::sys::read(wake_read_.get(), drain, sizeof drain) > 0) {
            }
        }
        if (n > 0 && fds[0].revents) return fds[0].revents;
    }
}

namespace {

// The numeric address and port of a socket address.
std::pair<std::string, int> address_text(const sockaddr_storage& ss) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
        return {ip, ntohs(a->sin6_port)};
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return {ip, ntohs(a->sin_port)};
}

// The check's refusal of a peer, or nothing when it may be used.
std::optional<std::string> refusal_of(const std::function<std::optional<std::string>(const Peer&)>& check_peer,
                                      const Url& url, const sockaddr_storage& peer) {
    if (!check_peer) return std::nullopt;
    const auto [ip, port] = address_text(peer);
    try {
        if (auto refused = check_peer(Peer{url.text, ip, port})) return refused->empty() ? "peer refused" : *refused;
    } catch (...) {
        return "peer check failed";
    }
    return std::nullopt;
}

}  // namespace

Result<util::UniqueFd, Error> Exchange::connect(const Url& url,
                                                const std::function<std::optional<std::string>(const Peer&)>& check_peer,
                                                std::stop_token stop) {
    std::vector<sockaddr_storage> addresses;
    const auto add = [&](int family, const char* text) {
        sockaddr_storage ss{};
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(std::uint16_t(url.port));
            if (::inet_pton(AF_INET, text, &a->sin_addr) != 1) return;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(std::uint16_t(url.port));
            if (::inet_pton(AF_INET6, text, &a->sin6_addr) != 1) return;
        }
        addresses.push_back(ss);
    };
    if (url.is_ipv6 || is_dotted_quad(url.host)) {
        add(url.is_ipv6 ? AF_INET6 : AF_INET, url.host.c_str());
    } else if (is_loopback(url.host)) {
        add(AF_INET, "127.0.0.1");
        add(AF_INET6, "::1");
    }
    connect_started_ = Clock::now();
    // Each address is checked before its socket exists: a refused one is never connected to.
    std::optional<std::string> refusal;
    std::vector<sockaddr_storage> allowed;
    for (const auto& address : addresses) {
        if (auto refused = refusal_of(check_peer, url, address)) {
            if (!refusal) refusal = std::move(refused);  // the first address names the failure
        } else
            allowed.push_back(address);
    }
    if (allowed.empty() && refusal)
        return std::unexpected(Error{Error::Kind::Refused, "error sending request: " + *refusal});
    for (const auto& address : allowed) {
        const int family = address.ss_family;
        util::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) continue;
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
        if (errno != EINPROGRESS) continue;
        auto ready = wait(fd.get(), POLLOUT, Phase::Connect, stop);
        if (!ready) return std::unexpected(ready.error());
        int so_error = 0;
        socklen_t so_length = sizeof so_error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_length) == 0 && so_error == 0) return fd;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connect_started_).count();
    return std::unexpected(error(Error::Kind::Connect,
                                 fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                                             url.host, url.port, ms)));
}

Result<void, Error> Exchange::send_all(std::string_view bytes, std::stop_token stop) {
    std::optional<Error> waited_out;
    const auto wait_for_room = [&] {
        auto ready = wait(fd_.get(), POLLOUT, Phase::Exchange, stop);
        if (!ready) waited_out = std::move(ready.error());
        return bool(ready);
    };
    int code = 0;
    switch (util::write_all_nonblocking(fd_.get(), bytes, true, wait_for_room, code)) {
        case util::FullWrite::Done: return {};
        case util::FullWrite::GaveUp: return std::unexpected(std::move(*waited_out));
        case util::FullWrite::Failed: break;
    }
    return std::unexpected(error(Error::Kind::Send, "Send failure: " + util::os_error_message(code)));
}

Result<void, Error> Exchange::read_some(std::stop_token stop) {
    auto ready = wait(fd_.get(), POLLIN, Phase::Exchange, stop);
    if (!ready) return std::unexpected(ready.error());
    std::array<char, kReadSize> buffer;
    const ssize_t n = util::sys::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
        const int code = errno;
        fd_.reset();
        return std::unexpected(error(Error::Kind::Receive, "Recv failure: " + util::os_error_message(code)));
    }
    if (n == 0) {
        parser_->end_of_input();
    } else {
        received_ += std::size_t(n);
        last_byte_ = Clock::now();
        const std::size_t used = parser_->feed(std::string_view(buffer.data(), std::size_t(n)), pending_);
        // Bytes past the end of the response: the connection is out of step, never reused.
        if (used < std::size_t(n)) reusable_ = false;
    }
    if (parser_->failed()) {
        fd_.reset();
        return std::unexpected(
            error(parser_->truncated() ? Error::Kind::Receive : Error::Kind::Decode, parser_->failure()));
    }
    if (parser_->done()) finish();
    return {};
}

void Exchange::finish() {
    if (fd_ && reusable_ && parser_->keep_alive()) pool_->give_back(key_, std::move(fd_));
    fd_.reset();
}

Result<void, Error> Exchange::start(const Url& url, std::string head, std::string_view body, bool head_request,
                                    const std::function<std::optional<std::string>(const Peer&)>& check_peer,
                                    std::stop_token stop) {
    // A small body goes in the head's packet; a large one is sent from where it is, not copied.
    if (body.size() <= kReadSize) {
        head.append(body);
        body = {};
    }
    key_ = fmt::format("{}:{}", url.host, url.port);
    for (char& c : key_) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    last_byte_ = Clock::now();
    for (int attempt = 0;; ++attempt) {
        parser_ = std::make_unique<ResponseParser>(head_request);
        pending_.clear();
        reusable_ = true;
        fd_ = attempt == 0 ? pool_->take(key_) : util::UniqueFd();
        const bool reused = fd_.is_open();
        if (!reused) {
            auto connected = connect(url, check_peer, stop);
            if (!connected) return std::unexpected(connected.error());
            fd_ = std::move(*connected);
        } else if (check_peer) {
            // A kept connection was checked when it was made, perhaps for another hop.
            sockaddr_storage ss{};
            socklen_t length = sizeof ss;
            if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &length) != 0) ss = {};
            if (auto refusal = refusal_of(check_peer, url, ss)) {
                fd_.reset();
                return std::unexpected(Error{Error::Kind::Refused, "error sending request: " + *refusal});
            }
        }
        auto outcome = send_all(head, stop);
        if (outcome && !body.empty()) outcome = send_all(body, stop);
        while (outcome && !parser_->headers_done()) outcome = read_some(stop);
        if (outcome) return {};
        if (parser_->headers_done()) {
            // The body failed in the read that ended the headers: its pieces come first.
            deferred_ = outcome.error();
            return {};
        }
        // A kept connection the server closed meanwhile fails before any answer: once more on a new one.
        const auto kind = outcome.error().kind;
        if (reused && !parser_->any_input() && (kind == Error::Kind::Send || kind == Error::Kind::Receive)) {
            fd_.reset();
            continue;
        }
        fd_.reset();
        return std::unexpected(outcome.error());
    }
}

Result<std::optional<std::string>, Error> Exchange::next_piece(std::stop_token stop) {
    if (pending_.empty() && !deferred_ && !parser_->done()) {
        last_byte_ = Clock::now();
        while (pending_.empty() && !parser_->done()) {
            auto read = read_some(stop);
            if (read) continue;
            const bool lasting = read.error().kind != Error::Kind::Cancelled && !fd_;
            if (lasting) deferred_ = read.error();
            if (!pending_.empty()) break;
            return std::unexpected(read.error());
        }
    }
    if (!pending_.empty()) {
        std::string piece;
        piece.swap(pending_);
        return std::optional<std::string>(std::move(piece));
    }
    if (deferred_) return std::unexpected(*deferred_);
    return std::optional<std::string>{};
}

}  // namespace orvik::http::plain
