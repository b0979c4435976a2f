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
    // Set when the transfer went without libcurl; then nothing here calls into it.
    std::unique_ptr<plain::Exchange> plain;

    ~Transfer();

    Error error() const;
    void on_header_line(std::string_view line);
    bool has_location() const;
    void finish_headers();

    static size_t header_cb(char* data, size_t size, size_t n, void* self);
    static size_t write_cb(char* data, size_t size, size_t n, void* self);
    // Whether the hop may use a peer; a refusal is kept for the error.
    bool peer_allowed(const char* peer_ip, int peer_port);
    static curl_socket_t open_socket_cb(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int prereq_cb(void* self, char* peer_ip, char*, int peer_port, int);

    // How long the next poll may sleep: the poll period, or less when the
    // idle limit runs out sooner. Nullopt once the limit has passed.
    std::optional<int> poll_ms() const;
    Error stalled() const;

    // Runs the transfer on this thread until `ready()` holds or it ends.
    template <class Ready>
    Result<void, Error> pump(std::stop_token stop, Ready ready) {
        CURLM* m = multi;
        std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
        // The idle limit counts while the caller waits, not while it is busy elsewhere.
        last_byte = std::chrono::steady_clock::now();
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
            const auto wait_ms = poll_ms();
            if (!wait_ms) return std::unexpected(stalled());
            mc = curl_multi_poll(multi, nullptr, 0, *wait_ms, nullptr);
            if (mc != CURLM_OK) return std::unexpected(Error{Error::Kind::Other, curl_multi_strerror(mc)});
        }
        if (finished && result == CURLE_OK && !headers_done) finish_headers();
        return {};
    }
};

}  // namespace orvik::http
