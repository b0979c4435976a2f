// HTTP/1.1 spoken directly for plain http requests to no proxy, so they never wait for libcurl to load.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/connection_pool.hpp"
#include "http/plain_url.hpp"
#include "http/response_parser.hpp"
#include "util/unique_fd.hpp"

namespace orvik::http::plain {

// The limits of one transfer, shared by all its hops.
struct Limits {
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> idle_timeout;
    // The request's watch of the wait for the headers, and how often it wakes.
    std::function<bool(Wake)> watch;
    std::chrono::milliseconds wake_interval{1000};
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
    void set_wake_interval(std::chrono::milliseconds interval) { body_wake_ = interval; }

    const ResponseParser& response() const noexcept { return *parser_; }

private:
    enum class Phase { Connect, Exchange };
    Result<util::UniqueFd, Error> connect(const Url& url,
                                          const std::function<std::optional<std::string>(const Peer&)>& check_peer,
                                          std::stop_token stop);
    Result<void, Error> send_all(std::string_view bytes, std::stop_token stop);
    // Reads once when readable; false at the end of input.
    Result<void, Error> read_some(std::stop_token stop);
    // Reads until `ready()` holds or `interval` has passed; true when the wake came first.
    template <class Ready>
    Result<bool, Error> read_until_wake(std::chrono::milliseconds interval, Ready ready, std::stop_token stop);
    Result<void, Error> read_headers_watched(std::stop_token stop);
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
    std::optional<std::chrono::milliseconds> body_wake_;
    std::optional<std::chrono::steady_clock::time_point> wake_due_;  // while reading until a wake
    bool woke_ = false;
};

}  // namespace orvik::http::plain
