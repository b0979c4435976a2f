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

// A URL only of the plainest parts (IPv4, [IPv6] or letters/digits/-/. host, a port
// 1-65535, RFC 3986 characters in path and query, no userinfo); nullopt for anything else.
std::optional<Url> parse_url(std::string_view text);

// A Location resolved against the URL it came from: an absolute URL (bytes that
// cannot stand in a URL percent-encoded), to be read again by parse_url or libcurl.
std::string resolve_reference(const Url& base, std::string_view reference);

inline constexpr std::size_t kMaxHeaderLine = 100 * 1024;
inline constexpr std::size_t kMaxHeaderBlock = 300 * 1024;

// Reads one response off the wire, fed in pieces of any size: interim 1xx responses
// skipped, the final status and headers, then the body by Content-Length, chunks or
// the end of the connection. Every line and the header block are bounded.
class ResponseParser {
public:
    explicit ResponseParser(bool head_request) : head_request_(head_request) {}

    // Consumes bytes up to the end of the response (never past it) and appends
    // body bytes to `body`. Returns how many bytes were consumed.
    std::size_t feed(std::string_view input, std::string& body);
    // The peer closed: ends a body read to the close, fails an unfinished one.
    void end_of_input();

    bool any_input() const noexcept { return any_input_; }
    bool headers_done() const noexcept { return headers_done_; }
    bool done() const noexcept { return state_ == State::Done; }
    bool failed() const noexcept { return state_ == State::Failed; }
    // Set once failed: whether the response was cut short (a Receive error) rather than malformed.
    bool truncated() const noexcept { return truncated_; }
    const std::string& failure() const noexcept { return failure_; }
    int status() const noexcept { return status_; }
    const std::vector<Header>& headers() const noexcept { return headers_; }
    // Whether the connection may carry another request once this response is done.
    bool keep_alive() const noexcept { return keep_alive_; }

private:
    enum class State { StatusLine, Headers, Body, Trailers, Done, Failed };
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class ChunkPart { Size, Data, DataEnd };

    bool take_line(std::string_view input, std::size_t& used, std::string_view& line, bool header);
    void on_status_line(std::string_view line);
    void on_header_line(std::string_view line);
    void on_headers_end();
    std::size_t feed_body(std::string_view input, std::string& body);
    void on_chunk_size(std::string_view line);
    void fail(std::string text, bool truncated = false);

    bool head_request_;
    State state_ = State::StatusLine;
    Framing framing_ = Framing::None;
    ChunkPart chunk_part_ = ChunkPart::Size;
    std::string line_;
    std::size_t header_bytes_ = 0;
    std::uint64_t remaining_ = 0;
    int status_ = 0;
    bool http10_ = false;
    bool keep_alive_ = true;
    bool any_input_ = false;
    bool headers_done_ = false;
    bool truncated_ = false;
    std::vector<Header> headers_;
    std::string failure_;
};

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
// connected, shown to check_peer, sent, read. The connection goes back to the
// pool once the body has been read to its end; dropped before, it closes.
class Exchange {
public:
    Exchange(std::shared_ptr<ConnectionPool> pool, Limits limits);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends `request_bytes` for `url` and waits for the final status and headers.
    Result<void, Error> start(const Url& url, std::string request_bytes, bool head_request,
                              const std::function<std::optional<std::string>(const Peer&)>& check_peer,
                              std::stop_token stop);
    // The next piece of the body; nullopt once it ended.
    Result<std::optional<std::string>, Error> next_piece(std::stop_token stop);

    const ResponseParser& response() const noexcept { return *parser_; }

private:
    enum class Phase { Connect, Exchange };
    Result<util::UniqueFd, Error> connect(const Url& url, std::stop_token stop);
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
