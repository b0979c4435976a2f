// libcurl behind the pulled HTTP client: one multi handle per transfer, kept in a pool for connection reuse.
#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "curl/loader.hpp"
#include "curl/openssl.hpp"
#include "http/plain_transport.hpp"
#include "http/proxy_env.hpp"
#include "http/url.hpp"
#include "util/ascii.hpp"

namespace orvik::http {
namespace {

// Idle multi handles kept per client; each holds its own connection cache.
constexpr std::size_t kMaxIdleMultis = 4;
// libcurl treats 0 as "300 s"; a year stands in for "none".
constexpr long kNoConnectTimeoutMs = 365L * 24 * 3600 * 1000;
constexpr int kPollMs = 1000;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libcurl's start-up would have OpenSSL read its configuration file; that waits
        // for the first transfer that may use TLS (below), so plain-http sessions skip it.
        curl::init_openssl_without_configuration();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

}  // namespace

std::thread& preparation_thread() {
    static std::thread thread;
    return thread;
}

void prepare_in_background() {
    static std::once_flag started;
    std::call_once(started, [] { preparation_thread() = std::thread(global_init); });
}

void finish_background_preparation() {
    // A session that never needed libcurl need not wait for all of it to be opened.
    curl::stop_opening();
    if (auto& thread = preparation_thread(); thread.joinable()) thread.join();
}

namespace {

void load_tls_configuration() {
    static std::once_flag once;
    std::call_once(once, curl::load_openssl_configuration);
}

bool starts_with_http(std::string_view text) {
    return text.size() >= 7 && util::ascii_iequal(text.substr(0, 7), "http://");
}

// TLS before any redirect: an https URL, or a proxy from the environment that is not
// plain http. A redirect loads it when one is followed.
bool may_start_with_tls(const Request& r) {
    if (!starts_with_http(r.url)) return true;
    if (r.bypass_proxy) return false;
    const auto url = parse_url(r.url);
    const auto proxy = url ? proxy_for("http", url->host) : std::nullopt;
    return proxy && proxy->scheme != "http";
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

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

// Plain http to this machine or a numeric address that no proxy of the environment takes.
bool goes_plain(const plain::Url& url, bool bypass_proxy) {
    if (!url.is_numeric_or_localhost()) return false;
    return bypass_proxy || !proxy_for("http", url.is_ipv6 ? "[" + url.host + "]" : url.host);
}

bool is_plain_http(const Request& r) {
    const auto url = plain::parse_url(r.url);
    return url && goes_plain(*url, r.bypass_proxy);
}

}  // namespace

bool needs_libcurl(std::string_view url) {
    Request request;
    request.url = std::string(url);
    return !is_plain_http(request);
}

namespace {

// Whether the request carries a body the way libcurl's POST fields do.
bool has_body(std::string_view method, std::string_view body) {
    return method != "HEAD" && (!body.empty() || method == "POST");
}

const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (util::ascii_iequal(h.name, name)) return &h;
    return nullptr;
}

// The request's head as libcurl writes it: Host, Accept, the caller's headers, then the
// body's length. Credentials and a Host of the caller's only go to the host the transfer began with.
std::string request_head(std::string_view method, const plain::Url& url, const std::vector<Header>& headers,
                         std::string_view body, bool with_body, bool first_host) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, url.target);
    const Header* host = first_host ? find_header(headers, "host") : nullptr;
    out += "Host: " + (host ? host->value : url.authority()) + "\r\n";
    if (!find_header(headers, "accept")) out += "Accept: */*\r\n";
    for (const auto& h : headers) {
        if (util::ascii_iequal(h.name, "host")) continue;
        if (!first_host && (util::ascii_iequal(h.name, "authorization") || util::ascii_iequal(h.name, "cookie")))
            continue;
        out += h.value.empty() ? h.name + ":\r\n" : h.name + ": " + h.value + "\r\n";
    }
    if (with_body) {
        if (!find_header(headers, "content-length")) out += fmt::format("Content-Length: {}\r\n", body.size());
        if (body.empty() && method == "POST" && !find_header(headers, "content-type"))
            out += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    out += "\r\n";
    return out;
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Client::Pool {
    std::mutex mutex;
    std::vector<CURLM*> idle;
    std::shared_ptr<plain::ConnectionPool> plain = std::make_shared<plain::ConnectionPool>();

    CURLM* take() {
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
    void give_back(CURLM* m) {
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kMaxIdleMultis) {
                idle.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }
    ~Pool() {
        for (CURLM* m : idle) curl_multi_cleanup(m);
    }
};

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

    ~Transfer() {
        if (easy) {
            // Removing a transfer whose body is unread closes its connection.
            if (multi) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        if (header_list) curl_slist_free_all(header_list);
        if (multi) pool->give_back(multi);
    }

    Error error() const {
        // An address refused while another was tried and the transfer failed later is no refusal.
        if (!refusal.empty() && (result == CURLE_COULDNT_CONNECT || result == CURLE_ABORTED_BY_CALLBACK))
            return {Error::Kind::Refused, fmt::format("error sending request: {}", refusal)};
        const Error::Kind kind = kind_of(result);
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
        return {kind, fmt::format("{}: {}", phase_text(kind, headers_done), detail)};
    }

    void on_header_line(std::string_view line) {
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
        if (headers_done) return;  // trailers of a chunked body
        const std::string_view content = util::trim_ows(line);
        if (content.empty()) {
            if (status >= 100 && status < 200) return;
            const bool will_follow = request.follow_redirects && is_redirect() && has_location();
            // The next hop may be https; its connection is made after this response.
            if (will_follow) load_tls_configuration();
            if (!will_follow) finish_headers();
            return;
        }
        const auto colon = content.find(':');
        if (colon == std::string_view::npos) return;
        headers.push_back(
            {std::string(util::trim_ows(content.substr(0, colon))), std::string(util::trim_ows(content.substr(colon + 1)))});
    }

    bool is_redirect() const {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }
    bool has_location() const {
        for (const auto& h : headers)
            if (util::ascii_iequal(h.name, "location")) return true;
        return false;
    }
    void finish_headers() {
        headers_done = true;
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) effective_url = url;
    }

    static size_t header_cb(char* data, size_t size, size_t n, void* self) {
        static_cast<Transfer*>(self)->last_byte = std::chrono::steady_clock::now();
        static_cast<Transfer*>(self)->on_header_line(std::string_view(data, size * n));
        return size * n;
    }
    static size_t write_cb(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        t->last_byte = std::chrono::steady_clock::now();
        if (!t->headers_done) t->finish_headers();
        t->pending.append(data, size * n);
        return size * n;
    }

    // Whether the hop may use a peer; a refusal is kept for the error.
    bool peer_allowed(const char* peer_ip, int peer_port) {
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
    static curl_socket_t open_socket_cb(void* self, curlsocktype purpose, curl_sockaddr* address) {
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
    static int prereq_cb(void* self, char* peer_ip, char*, int peer_port, int) {
        auto* t = static_cast<Transfer*>(self);
        if (std::exchange(t->fresh_connection, false)) return CURL_PREREQFUNC_OK;
        return t->peer_allowed(peer_ip, peer_port) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
    }

    // How long the next poll may sleep: the poll period, or less when the
    // idle limit runs out sooner. Nullopt once the limit has passed.
    std::optional<int> poll_ms() const {
        if (!request.idle_timeout) return kPollMs;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            last_byte + *request.idle_timeout - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        return static_cast<int>(std::min<long long>(kPollMs, left.count()));
    }

    Error stalled() const {
        const auto limit = *request.idle_timeout;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return {Error::Kind::Timeout,
                seconds > 0 ? fmt::format("operation timed out: no data received for {} s", seconds)
                            : fmt::format("operation timed out: no data received for {} ms", limit.count())};
    }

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

bool is_valid_header_value(std::string_view value) noexcept {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Response::Response(std::unique_ptr<Transfer> transfer) : t_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const noexcept { return t_ ? t_->status : 0; }
const std::vector<Header>& Response::headers() const noexcept {
    static const std::vector<Header> none;
    return t_ ? t_->headers : none;
}
const std::string& Response::effective_url() const noexcept {
    static const std::string none;
    return t_ ? t_->effective_url : none;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers())
        if (util::ascii_iequal(h.name, name)) return h.value;
    return std::nullopt;
}

void Response::set_idle_timeout(std::optional<std::chrono::milliseconds> limit) {
    if (!t_) return;
    if (t_->plain) t_->plain->set_idle_timeout(limit);
    t_->request.idle_timeout = limit;
}

Result<std::optional<std::string>, Error> Response::next_chunk(std::stop_token stop) {
    if (!t_) return std::optional<std::string>{};
    if (t_->plain) return t_->plain->next_piece(stop);
    if (t_->pending.empty() && !t_->finished) {
        auto pumped = t_->pump(stop, [t = t_.get()] { return !t->pending.empty(); });
        if (!pumped) return std::unexpected(pumped.error());
    }
    if (!t_->pending.empty()) {
        std::string piece;
        piece.swap(t_->pending);
        return std::optional<std::string>(std::move(piece));
    }
    if (t_->result != CURLE_OK) return std::unexpected(t_->error());
    return std::optional<std::string>{};
}

Result<std::string, Error> Response::read_all(std::stop_token stop) {
    std::string body;
    while (true) {
        auto piece = next_chunk(stop);
        if (!piece) return std::unexpected(piece.error());
        if (!*piece) return body;
        body += **piece;
    }
}

Result<std::string, Error> Response::read_up_to(std::size_t limit, std::stop_token stop) {
    std::string body;
    while (body.size() < limit) {
        auto piece = next_chunk(stop);
        if (!piece) return std::unexpected(piece.error());
        if (!*piece) break;
        body += **piece;
    }
    if (body.size() > limit) body.resize(limit);
    return body;
}

// libcurl is first needed by send: start-up builds its clients while the library is still being opened.
Client::Client() : pool_(std::make_shared<Pool>()) {}

Result<Response, Error> Client::send(Request request, std::stop_token stop) const {
    auto invalid = [](std::string text) {
        return std::unexpected(Error{Error::Kind::InvalidRequest, std::move(text)});
    };
    if (!is_token(request.method)) return invalid("invalid request: bad method");
    if (request.url.empty() || !is_valid_header_value(request.url) || request.url.find(' ') != std::string::npos)
        return invalid("invalid request: bad URL");
    for (const auto& h : request.headers) {
        // The value may hold a secret, so neither is quoted back.
        if (!is_token(h.name) || !is_valid_header_value(h.value)) return invalid("invalid request: bad header");
    }

    if (is_plain_http(request))
        return send_plain(pool_, std::move(request), stop);
    return send_through_curl(pool_, std::move(request), stop);
}

Result<Response, Error> Client::send_plain(const std::shared_ptr<Pool>& pool, Request request, std::stop_token stop) {
    plain::Url url = *plain::parse_url(request.url);
    const plain::Limits limits{request.connect_timeout, std::chrono::steady_clock::now(), request.timeout,
                               request.idle_timeout};
    const std::string first_host = url.host;
    const int first_port = url.port;
    long followed = 0;
    bool with_body = has_body(request.method, request.body);
    while (true) {
        const bool first_host_again = util::ascii_iequal(url.host, first_host) && url.port == first_port;
        auto exchange = std::make_unique<plain::Exchange>(pool->plain, limits);
        auto started = exchange->start(
            url, request_head(request.method, url, request.headers, request.body, with_body, first_host_again),
            with_body ? std::string_view(request.body) : std::string_view(), request.method == "HEAD",
            request.check_peer, stop);
        if (!started) return std::unexpected(started.error());
        const auto& response = exchange->response();
        const Header* location = find_header(response.headers(), "location");
        if (!request.follow_redirects || !is_redirect_status(response.status()) || !location ||
            location->value.empty()) {
            auto t = std::make_unique<Response::Transfer>();
            t->pool = pool;
            t->status = response.status();
            t->headers = response.headers();
            t->headers_done = true;
            t->effective_url = url.text;
            t->plain = std::move(exchange);
            return Response(std::move(t));
        }
        if (request.max_redirects >= 0 && followed >= request.max_redirects)
            return std::unexpected(Error{Error::Kind::Redirect, fmt::format("error following redirect: Maximum ({}) "
                                                                            "redirects followed",
                                                                            request.max_redirects)});
        // As on libcurl's path: a followed redirect may lead on to https.
        load_tls_configuration();
        const int status = response.status();
        std::string next = plain::resolve_reference(url, location->value);
        exchange.reset();  // a redirect's body is not waited for: unread, its connection closes
        ++followed;
        // libcurl's defaults: 301, 302 and 303 drop the body, and a POST becomes a GET.
        if (status <= 303 && with_body) {
            request.body.clear();
            with_body = false;
            if (request.method == "POST") request.method = "GET";
        }
        auto next_url = plain::parse_url(next);
        if (next_url && goes_plain(*next_url, request.bypass_proxy)) {
            url = std::move(*next_url);
            continue;
        }
        // Onwards through libcurl, with what is left of the time and the redirects.
        const bool same_host = next_url && util::ascii_iequal(next_url->host, first_host) &&
                               next_url->port == first_port;
        if (!same_host) {
            std::erase_if(request.headers, [](const Header& h) {
                return util::ascii_iequal(h.name, "authorization") || util::ascii_iequal(h.name, "cookie") ||
                       util::ascii_iequal(h.name, "host");
            });
        }
        if (request.timeout) {
            const auto left = *request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - limits.started);
            if (left.count() <= 0)
                return std::unexpected(Error{Error::Kind::Timeout, "operation timed out: Operation timed out"});
            request.timeout = left;
        }
        if (request.max_redirects >= 0) request.max_redirects -= followed;
        request.url = std::move(next);
        return send_through_curl(pool, std::move(request), stop);
    }
}

Result<Response, Error> Client::send_through_curl(const std::shared_ptr<Pool>& pool, Request request,
                                                  std::stop_token stop) {
    global_init();
    if (may_start_with_tls(request)) load_tls_configuration();
    auto t = std::make_unique<Response::Transfer>();
    t->pool = pool;
    t->request = std::move(request);
    t->easy = curl_easy_init();
    t->multi = pool->take();
    if (!t->easy || !t->multi)
        return std::unexpected(Error{Error::Kind::Other, "error sending request: out of memory"});

    CURL* e = t->easy;
    const Request& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, r.max_redirects);
    if (r.bypass_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     r.connect_timeout ? std::max<long>(1, long(r.connect_timeout->count())) : kNoConnectTimeoutMs);
    if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, long(r.timeout->count())));
    if (r.check_peer) {
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Response::Transfer::open_socket_cb);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Response::Transfer::prereq_cb);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    }

    if (r.method == "GET" && r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (r.method == "POST")
            curl_easy_setopt(e, CURLOPT_POST, 1L);
        else
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (!r.body.empty() || r.method == "POST") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        }
    }

    bool has_content_type = false;
    for (const auto& h : r.headers) {
        has_content_type = has_content_type || util::ascii_iequal(h.name, "content-type");
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type made up for a body.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (!has_content_type && !r.body.empty()) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
        return std::unexpected(Error{Error::Kind::Other, "error sending request: cannot start transfer"});

    auto pumped = t->pump(stop, [tp = t.get()] { return tp->headers_done; });
    if (!pumped) return std::unexpected(pumped.error());
    if (t->finished && t->result != CURLE_OK && !t->headers_done) return std::unexpected(t->error());
    return Response(std::move(t));
}

}  // namespace orvik::http
