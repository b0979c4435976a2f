// A libcurl transfer behind a Response: its callbacks, its errors and the pool of multi handles.
#include "http/curl_transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "http/curl_setup.hpp"
#include "util/ascii.hpp"

namespace orvik::http {
namespace {

// Idle multi handles kept per client; each holds its own connection cache.
constexpr std::size_t kMaxIdleMultis = 4;

Error::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Error::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_PROXY:
            return Error::Kind::Connect;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
            return Error::Kind::InvalidRequest;
        case CURLE_SEND_ERROR:
        case CURLE_READ_ERROR:
            return Error::Kind::Send;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return Error::Kind::Receive;
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return Error::Kind::Decode;
        case CURLE_TOO_MANY_REDIRECTS:
            return Error::Kind::Redirect;
        default:
            return Error::Kind::Other;
    }
}

std::string_view phase_text(Error::Kind kind, bool headers_done) {
    switch (kind) {
        case Error::Kind::Timeout:
            return "operation timed out";
        case Error::Kind::Decode:
            return headers_done ? "error decoding response body" : "invalid response";
        case Error::Kind::Redirect:
            return "error following redirect";
        default:
            return headers_done ? "error reading response body" : "error sending request";
    }
}

}  // namespace

CURLM* Client::Pool::take() {
    {
        std::lock_guard lock(mutex);
        if (!idle.empty()) {
            CURLM* m = idle.back();
            idle.pop_back();
            return m;
        }
    }
    return curl_multi_init();
}

void Client::Pool::give_back(CURLM* m) {
    {
        std::lock_guard lock(mutex);
        if (idle.size() < kMaxIdleMultis) {
            idle.push_back(m);
            return;
        }
    }
    curl_multi_cleanup(m);
}

Client::Pool::~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
}

Response::Transfer::~Transfer() {
    if (easy) {
        // Removing a transfer whose body is unread closes its connection.
        if (multi) curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
    }
    if (header_list) curl_slist_free_all(header_list);
    if (multi) pool->give_back(multi);
}

Error Response::Transfer::error() const {
    // An address refused while another was tried and the transfer failed later is no refusal.
    if (!refusal.empty() && (result == CURLE_COULDNT_CONNECT || result == CURLE_ABORTED_BY_CALLBACK))
        return {Error::Kind::Refused, fmt::format("error sending request: {}", refusal)};
    const Error::Kind kind = kind_of(result);
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return {kind, fmt::format("{}: {}", phase_text(kind, headers_done), detail)};
}

void Response::Transfer::on_header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new response begins (the first, an interim 1xx, or after a redirect).
        status = 0;
        headers.clear();
        headers_done = false;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
        }
        return;
    }
    if (headers_done) {
        // A trailer of a chunked body: the body has ended, and the rest of the trailers is not waited for.
        trailers = true;
        return;
    }
    const std::string_view content = util::trim_ows(line);
    if (content.empty()) {
        if (status >= 100 && status < 200) return;
        const bool will_follow = request.follow_redirects && is_redirect_status(status) && has_location();
        // The next hop may be https; its connection is made after this response.
        if (will_follow) load_tls_configuration();
        if (!will_follow) finish_headers();
        return;
    }
    if (auto field = split_header_field(content)) headers.push_back(std::move(*field));
}

bool Response::Transfer::has_location() const {
    for (const auto& h : headers)
        if (util::ascii_iequal(h.name, "location")) return true;
    return false;
}

void Response::Transfer::finish_headers() {
    headers_done = true;
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) effective_url = url;
}

size_t Response::Transfer::header_cb(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // A watched wait leaves header lines to the caller's clock: each refreshing the idle time,
    // a line every few seconds would hold the request open for ever.
    if (t->request.watch && t->sent)
        t->bytes_since_wake = true;
    else
        t->last_byte = std::chrono::steady_clock::now();
    t->sent = true;  // an answer began: whatever is left of the body, the wait is on
    t->on_header_line(std::string_view(data, size * n));
    return size * n;
}

int Response::Transfer::progress_cb(void* self, curl_off_t, curl_off_t, curl_off_t upload_total,
                                    curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(self);
    if (upload_total > 0 && uploaded >= upload_total) t->sent = true;
    return 0;
}

Result<void, Error> Response::Transfer::watch_headers(std::stop_token stop) {
    const Error timed_out{Error::Kind::Timeout, "operation timed out: no response in time"};
    if (!request.watch(Wake::Sent)) return std::unexpected(timed_out);
    while (!headers_done && !finished) {
        bytes_since_wake = false;
        auto woke = pump(stop, [this] { return headers_done; }, request.wake_interval);
        if (!woke) return std::unexpected(woke.error());
        if (*woke && !request.watch(bytes_since_wake ? Wake::Bytes : Wake::Nothing)) return std::unexpected(timed_out);
    }
    return {};
}

size_t Response::Transfer::write_cb(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_byte = std::chrono::steady_clock::now();
    if (!t->headers_done) t->finish_headers();
    t->pending.append(data, size * n);
    return size * n;
}

bool Response::Transfer::peer_allowed(const char* peer_ip, int peer_port) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    try {
        auto refused = request.check_peer(Peer{url ? url : "", peer_ip ? peer_ip : "", peer_port});
        if (!refused) return true;
        // The first address refused names the failure.
        if (refusal.empty()) refusal = refused->empty() ? "peer refused" : std::move(*refused);
    } catch (...) {
        if (refusal.empty()) refusal = "peer check failed";
    }
    return false;
}

// New connections are checked before their socket exists, so a refused
// address is never connected to, whatever listens there.
curl_socket_t Response::Transfer::open_socket_cb(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN && (address->family == AF_INET || address->family == AF_INET6)) {
        char ip[INET6_ADDRSTRLEN] = {};
        int port = 0;
        if (address->family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&address->addr);
            ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
            port = ntohs(a->sin_port);
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&address->addr);
            ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
            port = ntohs(a->sin6_port);
        }
        if (!t->peer_allowed(ip, port)) return CURL_SOCKET_BAD;
        t->fresh_connection = true;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A connection taken from the cache was checked when it was made, perhaps for another hop.
int Response::Transfer::prereq_cb(void* self, char* peer_ip, char*, int peer_port, int) {
    auto* t = static_cast<Transfer*>(self);
    if (std::exchange(t->fresh_connection, false)) return CURL_PREREQFUNC_OK;
    return t->peer_allowed(peer_ip, peer_port) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

std::optional<int> Response::Transfer::poll_ms() const {
    if (!request.idle_timeout) return kPollPeriodMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        last_byte + *request.idle_timeout - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(kPollPeriodMs, left.count()));
}

Error Response::Transfer::stalled() const {
    const auto limit = *request.idle_timeout;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return {Error::Kind::Timeout,
            seconds > 0 ? fmt::format("operation timed out: no data received for {} s", seconds)
                        : fmt::format("operation timed out: no data received for {} ms", limit.count())};
}

}  // namespace orvik::http
