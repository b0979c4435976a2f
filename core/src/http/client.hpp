// The HTTP client every web feature uses: requests pulled by the caller, cancellable at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.hpp"
#include "types/error.hpp"

namespace orvik::http {

// The hop a request is about to go out on: its URL and the numeric address
// and port of the peer connected (a proxy, when one is used).
struct Peer {
    std::string_view url;
    std::string_view ip;
    int port = 0;
};

// What a watched wait for the headers saw since its last wake-up.
enum class Wake {
    Sent,     // the request's last byte is written: the wait begins
    Nothing,  // no byte arrived
    Bytes,    // bytes arrived that did not end the headers (a header line, an interim 1xx)
};

// One request. No time-out unless one is given; redirects are followed (up to
// max_redirects) unless switched off; only http and https are ever spoken.
struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Bounds the whole transfer, body included.
    std::optional<std::chrono::milliseconds> timeout;
    // Fails the transfer as a Timeout once no byte (header or body) has
    // arrived for this long while the caller waits: a stalled stream.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // When set, the wait for the status and headers wakes at least every
    // wake_interval and tells this what arrived since the last wake-up; false
    // ends the transfer as a Timeout. Bytes that do not end the headers then
    // keep nothing alive by themselves: the caller's clock judges them, and
    // idle_timeout bounds only the time until the request is sent.
    std::function<bool(Wake)> watch;
    std::chrono::milliseconds wake_interval{1000};
    bool follow_redirects = true;
    long max_redirects = 10;
    // Never through a proxy: for endpoints on this machine.
    bool bypass_proxy = false;
    // Asked on every hop, redirects included, once its connection stands and
    // before its request goes out; a returned text refuses the hop and ends
    // the transfer with a Refused error carrying it. Must not throw.
    std::function<std::optional<std::string>(const Peer&)> check_peer;
};

// A failure of the transport. `message` is safe to show: it never holds
// request headers or bodies.
struct Error {
    enum class Kind {
        InvalidRequest,  // refused before sending (bad or unsupported URL, CR/LF in a header)
        Timeout,
        Connect,  // DNS, TCP, proxy, TLS handshake or certificate
        Send,
        Receive,    // connection lost or reset while reading
        Decode,     // malformed framing or content encoding
        Redirect,   // too many redirects or a redirect to a refused protocol
        Refused,    // the request's check_peer refused a hop
        Cancelled,  // the caller's stop token fired
        Other,
    };
    Kind kind = Kind::Other;
    std::string message;

    bool is_timeout() const noexcept { return kind == Kind::Timeout; }
    // The same request would fail the same way again: the URL, a header or
    // the redirect chain is at fault, not the network.
    bool is_permanent() const noexcept {
        return kind == Kind::InvalidRequest || kind == Kind::Redirect || kind == Kind::Refused;
    }
};

// A response whose status and headers have arrived; the body is pulled piece
// by piece. Destroying it removes the transfer at once (a body not read to the
// end closes the connection). Move-only; used by one thread at a time.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const noexcept;
    bool is_success() const noexcept { return status() >= 200 && status() <= 299; }
    // The final response's headers in arrival order, names as sent.
    const std::vector<Header>& headers() const noexcept;
    // The first header of that name, compared without ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
    // The URL of the final response, after redirects.
    const std::string& effective_url() const noexcept;

    // The next piece of the body as it arrives; nullopt once the body ended.
    // A chunked body ends at its last chunk: trailers are not waited for (and
    // the connection is not kept).
    // A stop request ends the wait at once with a Cancelled error.
    Result<std::optional<std::string>, Error> next_chunk(std::stop_token stop = {});
    // The rest of the body.
    Result<std::string, Error> read_all(std::stop_token stop = {});
    // At most the next `limit` bytes of the body; what lies beyond is never
    // read (the connection closes when the response goes).
    Result<std::string, Error> read_up_to(std::size_t limit, std::stop_token stop = {});
    // Replaces the request's idle limit for the rest of the body. A reader
    // that keeps its own clock sets a short one, to wake up while it waits: the
    // Timeout it then gets leaves the response readable.
    void set_idle_timeout(std::optional<std::chrono::milliseconds> limit);
    // Makes next_chunk() return at the latest `interval` after it was called: a
    // Timeout when no byte arrived, an empty piece when bytes arrived that carry
    // no body (chunk framing). The idle limit no longer applies; for a reader
    // that keeps its own clock. The response stays readable after either.
    void set_wake_interval(std::chrono::milliseconds interval);

    struct Transfer;

private:
    explicit Response(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> t_;
    friend class Client;
};

// Opens libcurl and runs its one-time set-up (and OpenSSL's) on a thread of its own, so
// start-up goes on meanwhile; the first request sent before it is done waits for it. Later calls do
// nothing. Start-up starts no thread of its own while it runs: the loader holds the lock a
// new thread needs for its thread-local storage until libcurl is mapped.
void prepare_in_background();
// Ends that set-up early (libcurl is left unopened if it still was being opened; later
// requests that need it fail) and waits for it. Called before the process exits: OpenSSL's
// exit handler freeing its tables while the set-up thread still fills them corrupts the heap.
void finish_background_preparation();
// Whether a request to `url` goes through libcurl: all but plain http to a numeric or local
// host with no proxy variable set, which orvik speaks itself.
bool needs_libcurl(std::string_view url);

// A connection pool. Copies share it; safe to use from several threads at once.
// Proxies come from the environment (http_proxy, https_proxy, no_proxy) and
// TLS peers are verified against the system's public roots.
class Client {
public:
    Client();

    // Sends the request and waits for the final status and headers.
    Result<Response, Error> send(Request request, std::stop_token stop = {}) const;

    struct Pool;

private:
    // Plain http to no proxy goes without libcurl; everything else through it.
    static Result<Response, Error> send_plain(const std::shared_ptr<Pool>& pool, Request request, std::stop_token stop);
    static Result<Response, Error> send_through_curl(const std::shared_ptr<Pool>& pool, Request request,
                                                     std::stop_token stop);
    std::shared_ptr<Pool> pool_;
};

// Whether a response with this status sends the client on to its Location: 301, 302, 303, 307 or 308.
bool is_redirect_status(int status) noexcept;

// Whether `value` may go into a header: no CR, LF or NUL.
bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace orvik::http
