// HTTP/1.1 spoken directly for plain http requests to no proxy, so they never wait for libcurl to load.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "http/response_parser.hpp"
#include "util/unique_fd.hpp"

namespace orvik::http::plain {

// An http URL simple enough that this transport and libcurl read it alike.
struct Url {
    std::string host;  // as written; an IPv6 address without its brackets
    bool is_ipv6 = false;
    int port = 80;
    std::string origin;  // "http://" and the authority as written
    std::string target;  // path and query, as sent on the request line
    std::string text;    // as libcurl reports it: lower-case scheme, "/" for no path, dot segments gone

    // "host[:port]" for the Host header: the port only when it is not 80.
    std::string authority() const;
    // The address to connect to: a numeric one, or "localhost" (which never goes to a resolver).
    bool is_numeric_or_localhost() const;
};

// Four decimal numbers 0-255 without leading zeros, dot-separated.
bool is_dotted_quad(std::string_view s);
// Letters, digits, '-' and '.', no empty label, and a last label that starts with a
// letter; otherwise only a dotted quad (parsers read other digit forms as numbers:
// 0x7f000001, 2130706433).
bool is_plain_host(std::string_view host);

// A URL only of the plainest parts (IPv4, [IPv6] or letters/digits/-/. host, a port
// 1-65535, RFC 3986 characters in path and query, no userinfo); nullopt for anything else.
std::optional<Url> parse_url(std::string_view text);

// A Location resolved against the URL it came from: an absolute URL (bytes that
// cannot stand in a URL percent-encoded), to be read again by parse_url or libcurl.
std::string resolve_reference(const Url& base, std::string_view reference);

// Idle keep-alive connections of one Client, by "host:port".
class ConnectionPool {
public:
    // An idle connection to `key` that is still open and quiet, or an empty fd.
    util::UniqueFd take(const std::string& key);
    void give_back(const std::string& key, util::UniqueFd fd);

private:
    struct Idle {
        std::string key;
        util::UniqueFd fd;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex mutex_;
    std::vector<Idle> idle_;
};

// The limits of one transfer, shared by all its hops.
struct Limits {
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> idle_timeout;
};

// One request and its response on one connection: taken from the pool or
// connected (each address shown to check_peer first), sent, read. The connection goes back to the
// pool once the body has been read to its end; dropped before, it closes.
class Exchange {
public:
    Exchange(std::shared_ptr<ConnectionPool> pool, Limits limits);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends the request's head and body for `url` and waits for the final status and headers.
    // `body` is not copied and must outlive the call.
    Result<void, Error> start(const Url& url, std::string head, std::string_view body, bool head_request,
                              const std::function<std::optional<std::string>(const Peer&)>& check_peer,
                              std::stop_token stop);
    // The next piece of the body; nullopt once it ended.
    Result<std::optional<std::string>, Error> next_piece(std::stop_token stop);
    void set_idle_timeout(std::optional<std::chrono::milliseconds> limit) { limits_.idle_timeout = limit; }

    const ResponseParser& response() const noexcept { return *parser_; }

private:
    enum class Phase { Connect, Exchange };
    Result<util::UniqueFd, Error> connect(const Url& url,
                                          const std::function<std::optional<std::string>(const Peer&)>& check_peer,
                                          std::stop_token stop);
    Result<void, Error> send_all(std::string_view bytes, std::stop_token stop);
    // Reads once when readable; false at the end of input.
    Result<void, Error> read_some(std::stop_token stop);
    Result<short, Error> wait(int fd, short events, Phase phase, std::stop_token stop);
    Error timed_out(Phase phase) const;
    Error error(Error::Kind kind, std::string detail) const;
    void finish();

    std::shared_ptr<ConnectionPool> pool_;
    Limits limits_;
    std::string key_;
    util::UniqueFd fd_;
    util::UniqueFd wake_read_, wake_write_;
    std::unique_ptr<ResponseParser> parser_;
    std::string pending_;
    std::optional<Error> deferred_;  // an error to give once the pieces before it are taken
    std::size_t received_ = 0;
    bool reusable_ = true;
    std::chrono::steady_clock::time_point connect_started_;
    std::chrono::steady_clock::time_point last_byte_;
};

}  // namespace orvik::http::plain
