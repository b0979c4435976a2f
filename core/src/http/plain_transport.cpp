// The plain-http transport: one exchange on a pooled or new socket, read through the response parser.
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
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/syscalls.hpp"

namespace orvik::http::plain {
namespace {

using Clock = std::chrono::steady_clock;

// Sizes the stack buffer of each read and also decides how start() sends a body: 65536 bytes still
// travel with the head, 65537 go out in a send of their own.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

Exchange::Exchange(std::shared_ptr<ConnectionPool> pool, Limits limits)
    : pool_(std::move(pool)), limits_(limits), last_byte_(Clock::now()) {}

// Only finish() hands a connection back to the pool, so an exchange dropped midway leaves nothing
// behind for reuse.
Exchange::~Exchange() = default;

// The wording depends on how far the answer has come. A failed read before the headers are
// complete becomes "error sending request: Recv failure: ..."; after them it becomes "error
// reading response body: Recv failure: ...". No parser exists until start() has made one, hence
// the null test.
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

// The two phases count from different moments: a connect timeout from the start of connect(), any
// other from limits_.started. The byte count covers everything read, head and framing included.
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

// Sleeps until fd is ready, a stop is requested or a limit passes, and returns the events poll
// reported. With several limits overdue, the first one tested names the error: total timeout,
// connect timeout, then wake-up or idle limit. Phase::Connect needs connect_started_ set
// beforehand.
Result<short, Error> Exchange::wait(int fd, short events, Phase phase, std::stop_token stop) {
    // The pipe is made at the first wait that can be stopped and kept for later ones. Both ends
    // are non-blocking, so the drain loop below ends once the pipe is empty and the stop callback
    // never hangs on a full one.
    if (stop.stop_possible() && !wake_read_) {
        int fds[2];
        if (util::sys::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return std::unexpected(error(Error::Kind::Other, "cannot wait: " + util::os_error_message(errno)));
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
    }
    // Runs on the thread that requests the stop, or right here if that has already happened. It
    // only ends the poll; the loop itself reports the cancellation.
    std::stop_callback wake(stop, [w = wake_write_.get()] {
        const char byte = 1;
        [[maybe_unused]] const auto n = util::sys::write(w, &byte, 1);
    });
    // Limits are fixed points in time and are measured anew each round, so an interrupted poll or
    // a stray wake-up doesn't extend them.
    while (true) {
        if (stop.stop_requested()) return std::unexpected(Error{Error::Kind::Cancelled, "request cancelled"});
        const auto now = Clock::now();
        std::optional<Clock::duration> left;
        // Keeps the nearest limit: with 30 s left in total and 10 s until the idle limit, the poll
        // may sleep 10 s.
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
        if (wake_due_) {
            // A watched read: the caller's clock judges the silence.
            if (now >= *wake_due_) {
                // Both a wake-up and a real timeout leave as Kind::Timeout; this flag is how
                // read_until_wake() tells them apart. The total timeout was tested earlier, so it
                // wins when both are due.
                woke_ = true;
                return std::unexpected(Error{Error::Kind::Timeout, "operation timed out: waiting"});
            }
            bound(*wake_due_);
        } else if (limits_.idle_timeout) {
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
        // Without any limit the poll sleeps until an event comes.
        int timeout_ms = -1;
        if (left) {
            // Rounded up, so that 0.4 ms left sleeps 1 ms instead of spinning on zero. A wait
            // beyond INT_MAX ms is cut short and the loop simply goes round again.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
            timeout_ms = int(std::clamp<long long>(ms, 1, INT_MAX));
        }
        // When there is no pipe only the first entry is polled, and the second keeps its zero
        // revents, which the test below relies on.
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
        // An error or hang-up also counts as ready; the caller's next read, write or SO_ERROR
        // query finds out which. A poll that ran out goes back to the top, where the limit that
        // passed is named.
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
    // A check that throws counts as a refusal, and so does one that returns an empty reason.
    try {
        if (auto refused = check_peer(Peer{url.text, ip, port})) return refused->empty() ? "peer refused" : *refused;
    } catch (...) {
        return "peer check failed";
    }
    return std::nullopt;
}

}  // namespace

// Tries the permitted addresses in turn and hands the open socket to the caller; fd_ is left
// untouched. No name is looked up here: the candidates are a numeric address or the two loopback
// ones.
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
        // The order of adding is the order of trying: IPv4 first, then IPv6.
        add(AF_INET, "127.0.0.1");
        add(AF_INET6, "::1");
    }
    // Set once for all addresses, so they share one connect timeout: with 5 s allowed and 2 s
    // spent on the first, the second has 3 s.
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
        // Non-blocking, so connecting goes through wait() and obeys stops and limits. Each
        // `continue` closes the socket before the next address is tried.
        util::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) continue;
        // Small writes leave at once instead of being held until earlier data is acknowledged.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
        if (errno != EINPROGRESS) continue;
        auto ready = wait(fd.get(), POLLOUT, Phase::Connect, stop);
        // A stop or a timeout ends the whole connect, not just this address.
        if (!ready) return std::unexpected(ready.error());
        // Writable means only that the attempt is over. SO_ERROR tells how it went: zero is a
        // connection, anything else, such as a refused one, moves on to the next address.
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
    // The writer reports only that it gave up, so the reason from wait() is kept here for the
    // GaveUp case.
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

// Does one wait and at most one read. Success doesn't promise progress, so callers loop on the
// parser's state.
Result<void, Error> Exchange::read_some(std::stop_token stop) {
    auto ready = wait(fd_.get(), POLLIN, Phase::Exchange, stop);
    if (!ready) return std::unexpected(ready.error());
    std::array<char, kReadSize> buffer;
    const ssize_t n = util::sys::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) {
        // Nothing to read after all: the caller's loop comes back to wait.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
        // Saved first, since closing the socket may change errno. The closed socket also marks the
        // failure as lasting for next_piece().
        const int code = errno;
        fd_.reset();
        return std::unexpected(error(Error::Kind::Receive, "Recv failure: " + util::os_error_message(code)));
    }
    if (n == 0) {
        // The parser decides whether the close is a proper end of the response or cuts it short;
        // the tests below act on its verdict.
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
    if (parser_->done()) {
        finish();
    } else if (parser_->body_ended()) {
        // Trailers are not waited for: a server could drip them for ever. The rest of them stays unread.
        reusable_ = false;
        finish();
    }
    return {};
}

template <class Ready>
Result<bool, Error> Exchange::read_until_wake(std::chrono::milliseconds interval, Ready ready, std::stop_token stop) {
    // While this is set, wait() measures silence against it and ignores the idle limit. It has to
    // be cleared on every way out, or later waits would still end by it. True means the interval
    // passed, false that ready() holds.
    wake_due_ = Clock::now() + interval;
    woke_ = false;
    while (!ready()) {
        auto read = read_some(stop);
        if (read) continue;
        wake_due_.reset();
        if (woke_) return true;
        return std::unexpected(read.error());
    }
    wake_due_.reset();
    return false;
}

Result<void, Error> Exchange::read_headers_watched(std::stop_token stop) {
    // The watcher hears Sent once, then one report per full interval. With bytes in the first and
    // silence in the second it gets Sent, Bytes, Nothing; a false answer to any of them ends the
    // wait.
    if (!limits_.watch(Wake::Sent)) return std::unexpected(error(Error::Kind::Timeout, "no response in time"));
    while (!parser_->headers_done()) {
        const std::size_t before = received_;
        auto woke = read_until_wake(limits_.wake_interval, [this] { return parser_->headers_done(); }, stop);
        if (!woke) return std::unexpected(woke.error());
        if (*woke && !limits_.watch(received_ != before ? Wake::Bytes : Wake::Nothing))
            return std::unexpected(error(Error::Kind::Timeout, "no response in time"));
    }
    return {};
}

void Exchange::finish() {
    // The connection is kept only if nothing put it out of step and the parser allows keep-alive;
    // otherwise the reset closes it. Either way fd_ is empty afterwards, so nothing may read
    // again.
    if (fd_ && reusable_ && parser_->keep_alive()) pool_->give_back(key_, std::move(fd_));
    fd_.reset();
}

// Returns once the headers are complete; the body is then fetched through next_piece(). The body
// view has to stay valid until this returns.
Result<void, Error> Exchange::start(const Url& url, std::string head, std::string_view body, bool head_request,
                                    const std::function<std::optional<std::string>(const Peer&)>& check_peer,
                                    std::stop_token stop) {
    // A small body goes in the head's packet; a large one is sent from where it is, not copied.
    if (body.size() <= kReadSize) {
        head.append(body);
        body = {};
    }
    key_ = fmt::format("{}:{}", url.host, url.port);
    // Host names ignore case, so "Example.com:80" and "example.com:80" share kept connections.
    for (char& c : key_) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    last_byte_ = Clock::now();
    // Two attempts at most: the second never takes from the pool, so it isn't `reused` and can't
    // reach the `continue`.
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
            // If the peer can't be read, the check still runs, on a zeroed address.
            if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &length) != 0) ss = {};
            if (auto refusal = refusal_of(check_peer, url, ss)) {
                fd_.reset();
                return std::unexpected(Error{Error::Kind::Refused, "error sending request: " + *refusal});
            }
        }
        auto outcome = send_all(head, stop);
        if (outcome && !body.empty()) outcome = send_all(body, stop);
        if (outcome && limits_.watch)
            outcome = read_headers_watched(stop);
        else
            while (outcome && !parser_->headers_done()) outcome = read_some(stop);
        if (outcome) return {};
        if (parser_->headers_done()) {
            // The body failed in the read that ended the headers: its pieces come first.
            deferred_ = outcome.error();
            return {};
        }
        // A kept connection the server closed meanwhile fails before any answer: once more on a new one.
        const auto kind = outcome.error().kind;
        // Timeouts, stops and malformed answers are not retried, nor is anything once a byte of
        // the answer has come.
        if (reused && !parser_->any_input() && (kind == Error::Kind::Send || kind == Error::Kind::Receive)) {
            fd_.reset();
            continue;
        }
        fd_.reset();
        return std::unexpected(outcome.error());
    }
}

// Yields a piece of body, nullopt at the end, or an error. An empty string means the wake interval
// passed with bytes but no body among them. Pieces already pending are handed out without touching
// the socket.
Result<std::optional<std::string>, Error> Exchange::next_piece(std::stop_token stop) {
    if (pending_.empty() && !deferred_ && !parser_->body_ended()) {
        const std::size_t before = received_;
        const auto ready = [this] { return !pending_.empty() || parser_->body_ended(); };
        Result<bool, Error> read = false;
        if (body_wake_) {
            read = read_until_wake(*body_wake_, ready, stop);
        } else {
            // Time the caller spent between pieces doesn't count towards the idle limit.
            last_byte_ = Clock::now();
            while (read && !ready()) {
                auto once = read_some(stop);
                if (!once) read = std::unexpected(once.error());
            }
        }
        if (read && *read) {
            // The wake came first. Bytes without body (chunk framing) are the caller's to judge.
            if (received_ != before) return std::optional<std::string>(std::string());
            return std::unexpected(Error{Error::Kind::Timeout, "operation timed out: no data received"});
        }
        if (!read) {
            // After a stop or a timeout the socket is still open and a later call can read on. A
            // closed socket can't recover, so its error is kept and returned by every call once
            // the pieces are gone.
            const bool lasting = read.error().kind != Error::Kind::Cancelled && !fd_;
            if (lasting) deferred_ = read.error();
            if (pending_.empty()) return std::unexpected(read.error());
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
