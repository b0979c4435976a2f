// The state behind a Response and the pool of libcurl multi handles a Client keeps; internal to http/.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "http/plain_transport.hpp"

namespace orvik::http {

// Idle multi handles of one Client (each holds its own connection cache) and its plain-http connections.
struct Client::Pool {
    std::mutex mutex;
    std::vector<CURLM*> idle;
    std::shared_ptr<plain::ConnectionPool> plain = std::make_shared<plain::ConnectionPool>();

    CURLM* take();
    void give_back(CURLM* m);
    ~Pool();
};

inline constexpr int kPollPeriodMs = 1000;

// One transfer: a libcurl easy handle on a multi handle of the pool, or a plain exchange.
struct Response::Transfer {
    std::shared_ptr<Client::Pool> pool;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    Request request;
    char errbuf[CURL_ERROR_SIZE] = {};

    int status = 0;
    std::vector<Header> headers;
    bool headers_done = false;
    std::string effective_url;
    std::string pending;
    bool finished = false;
    CURLcode result = CURLE_OK;
    std::string refusal;  // set when check_peer refused a hop
    bool fresh_connection = false;  // the hop's connection was checked as it was opened
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool sent = false;              // the request's body is out (watched requests only)
    bool bytes_since_wake = false;  // a header line came since the last wake-up
    bool trailers = false;          // a trailer line came: the body has ended
    std::optional<std::chrono::milliseconds> wake_interval;
    // Set when the transfer went without libcurl; then nothing here calls into it.
    std::unique_ptr<plain::Exchange> plain;

    ~Transfer();

    Error error() const;
    void on_header_line(std::string_view line);
    bool has_location() const;
    void finish_headers();

    static size_t header_cb(char* data, size_t size, size_t n, void* self);
    static size_t write_cb(char* data, size_t size, size_t n, void* self);
    static int progress_cb(void* self, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded);
    // The request's watch of the wait for the headers, once the request is out.
    Result<void, Error> watch_headers(std::stop_token stop);
    // Whether the hop may use a peer; a refusal is kept for the error.
    bool peer_allowed(const char* peer_ip, int peer_port);
    static curl_socket_t open_socket_cb(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int prereq_cb(void* self, char* peer_ip, char*, int peer_port, int);

    // How long the next poll may sleep: the poll period, or less when the
    // idle limit runs out sooner. Nullopt once the limit has passed.
    std::optional<int> poll_ms() const;
    Error stalled() const;

    // Runs the transfer on this thread until `ready()` holds or it ends, or,
    // given a wake interval, until that has passed: then true.
    template <class Ready>
    Result<bool, Error> pump(std::stop_token stop, Ready ready,
                             std::optional<std::chrono::milliseconds> wake = std::nullopt) {
        CURLM* m = multi;
        std::stop_callback wake_up(stop, [m] { curl_multi_wakeup(m); });
        // The idle limit counts while the caller waits, not while it is busy elsewhere.
        last_byte = std::chrono::steady_clock::now();
        const auto due = last_byte + wake.value_or(std::chrono::milliseconds(0));
        while (!ready() && !finished) {
            if (stop.stop_requested()) return std::unexpected(Error{Error::Kind::Cancelled, "request cancelled"});
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) return std::unexpected(Error{Error::Kind::Other, curl_multi_strerror(mc)});
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    finished = true;
                    result = msg->data.result;
                }
            }
            if (ready() || finished) break;
            std::optional<int> wait_ms;
            if (wake) {
                // The caller's clock judges the silence.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
                if (left.count() <= 0) return true;
                wait_ms = static_cast<int>(std::min<long long>(kPollPeriodMs, left.count()));
            } else {
                wait_ms = poll_ms();
                if (!wait_ms) return std::unexpected(stalled());
            }
            mc = curl_multi_poll(multi, nullptr, 0, *wait_ms, nullptr);
            if (mc != CURLM_OK) return std::unexpected(Error{Error::Kind::Other, curl_multi_strerror(mc)});
        }
        if (finished && result == CURLE_OK && !headers_done) finish_headers();
        return false;
    }
};

}  // namespace orvik::http
