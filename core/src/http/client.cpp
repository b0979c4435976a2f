// The pulled HTTP client: a request checked, then sent itself over plain http or through libcurl.
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/curl_setup.hpp"
#include "http/curl_transfer.hpp"
#include "http/plain_transport.hpp"
#include "http/proxy_env.hpp"
#include "http/url.hpp"
#include "util/ascii.hpp"

namespace orvik::http {
namespace {

// libcurl treats 0 as "300 s"; a year stands in for "none".
constexpr long kNoConnectTimeoutMs = 365L * 24 * 3600 * 1000;

bool starts_with_http(std::string_view text) {
    return text.size() >= 7 && util::ascii_iequal(text.substr(0, 7), "http://");
}

// TLS before any redirect: an https URL, or a proxy from the environment that is not
// plain http. A redirect loads it when one is followed.
bool may_start_with_tls(const Request& r) {
    if (!starts_with_http(r.url)) return true;
    if (r.bypass_proxy) return false;
    const auto url = parse_url(r.url);
    // A URL that does not parse is taken to have no proxy, so the answer is then false.
    const auto proxy = url ? proxy_for("http", url->host) : std::nullopt;
    return proxy && proxy->scheme != "http";
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        // The range test runs first and so rejects NUL, which strchr would otherwise find as the
        // terminator of its list. Bytes of 0x80 and above are refused as well, because c is
        // unsigned.
        if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

// Plain http to this machine or a numeric address that no proxy of the environment takes.
bool goes_plain(const plain::Url& url, bool bypass_proxy) {
    if (!url.is_numeric_or_localhost()) return false;
    // The parsed host of an IPv6 URL has no brackets, so they are put back for the proxy lookup.
    return bypass_proxy || !proxy_for("http", url.is_ipv6 ? "[" + url.host + "]" : url.host);
}

bool is_plain_http(const Request& r) {
    const auto url = plain::parse_url(r.url);
    return url && goes_plain(*url, r.bypass_proxy);
}

}  // namespace

bool needs_libcurl(std::string_view url) {
    // The request keeps its defaults, so bypass_proxy is false and a proxy from the environment
    // counts.
    Request request;
    request.url = std::string(url);
    return !is_plain_http(request);
}

namespace {

// Whether the request carries a body the way libcurl's POST fields do.
bool has_body(std::string_view method, std::string_view body) {
    // An empty POST still counts, so that it announces Content-Length: 0. HEAD never sends a body,
    // even when the request holds one.
    return method != "HEAD" && (!body.empty() || method == "POST");
}

// Returns the first match as a pointer into headers, valid only while that vector is unchanged.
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
        // Already written above; a second Host line would make the request malformed.
        if (util::ascii_iequal(h.name, "host")) continue;
        if (!first_host && (util::ascii_iequal(h.name, "authorization") || util::ascii_iequal(h.name, "cookie")))
            continue;
        out += h.value.empty() ? h.name + ":\r\n" : h.name + ": " + h.value + "\r\n";
    }
    if (with_body) {
        // A length given by the caller is left as it stands and not repeated.
        if (!find_header(headers, "content-length")) out += fmt::format("Content-Length: {}\r\n", body.size());
        // Only an empty POST is given the form type. A body without a type goes out without one,
        // as on the libcurl path.
        if (body.empty() && method == "POST" && !find_header(headers, "content-type"))
            out += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace

bool is_redirect_status(int status) noexcept {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_valid_header_value(std::string_view value) noexcept {
    // The length of 3 is spelled out because a view built from the bare literal would end at its
    // NUL and never look for one.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// libcurl is first needed by send: start-up builds its clients while the library is still being opened.
Client::Client() : pool_(std::make_shared<Pool>()) {}

Result<Response, Error> Client::send(Request request, std::stop_token stop) const {
    auto invalid = [](std::string text) {
        return std::unexpected(Error{Error::Kind::InvalidRequest, std::move(text)});
    };
    // The checks stand ahead of both paths. request_head joins these strings as they are, so a
    // line break or space in one of them would change the request's structure.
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
    // Dereferenced unchecked: callers must have seen is_plain_http accept this request, which
    // implies that the URL parses.
    plain::Url url = *plain::parse_url(request.url);
    // Built once, before the loop, so its start time is shared by all hops and the timeout bounds
    // the whole chain, not each hop.
    const plain::Limits limits{request.connect_timeout, std::chrono::steady_clock::now(), request.timeout,
                               request.idle_timeout, request.watch, request.wake_interval};
    const std::string first_host = url.host;
    const int first_port = url.port;
    long followed = 0;
    bool with_body = has_body(request.method, request.body);
    while (true) {
        // Compares with the first hop, not the previous one. After a redirect from A to B and back
        // to A, the credentials are sent again, since the header list is not changed while the
        // loop stays on plain http.
        const bool first_host_again = util::ascii_iequal(url.host, first_host) && url.port == first_port;
        auto exchange = std::make_unique<plain::Exchange>(pool->plain, limits);
        auto started = exchange->start(
            url, request_head(request.method, url, request.headers, request.body, with_body, first_host_again),
            with_body ? std::string_view(request.body) : std::string_view(), request.method == "HEAD",
            request.check_peer, stop);
        if (!started) return std::unexpected(started.error());
        const auto& response = exchange->response();
        const Header* location = find_header(response.headers(), "location");
        // A redirect status with no Location, or an empty one, is handed to the caller like any
        // other response.
        if (!request.follow_redirects || !is_redirect_status(response.status()) || !location ||
            location->value.empty()) {
            auto t = std::make_unique<Response::Transfer>();
            t->pool = pool;
            t->status = response.status();
            t->headers = response.headers();
            t->headers_done = true;
            t->effective_url = url.text;
            // The exchange moves into the transfer so that the body can still be pulled from it.
            // Status and headers were copied beforehand.
            t->plain = std::move(exchange);
            return Response(std::move(t));
        }
        // With a maximum of 10, ten redirects are followed and the eleventh fails; 0 refuses the
        // first, and a negative value sets no limit.
        if (request.max_redirects >= 0 && followed >= request.max_redirects)
            return std::unexpected(Error{Error::Kind::Redirect, fmt::format("error following redirect: Maximum ({}) "
                                                                            "redirects followed",
                                                                            request.max_redirects)});
        // As on libcurl's path: a followed redirect may lead on to https.
        load_tls_configuration();
        // Status and target are taken out before the reset below, because response and location
        // refer into the exchange.
        const int status = response.status();
        std::string next = plain::resolve_reference(url, location->value);
        exchange.reset();  // a redirect's body is not waited for: unread, its connection closes
        ++followed;
        // libcurl's defaults: 301, 302 and 303 drop the body, and a POST becomes a GET.
        if (status <= 303 && with_body) {
            // Only requests with a body reach this, and 307 and 308 do not. A PUT answered with
            // 302 is repeated as a PUT without its body, while a POST becomes a GET.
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
        // libcurl will take this hop's host as the one the transfer began with, so it would send
        // these headers there. They have to be removed here when the host or port has changed.
        if (!same_host) {
            std::erase_if(request.headers, [](const Header& h) {
                return util::ascii_iequal(h.name, "authorization") || util::ascii_iequal(h.name, "cookie") ||
                       util::ascii_iequal(h.name, "host");
            });
        }
        if (request.timeout) {
            const auto left = *request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - limits.started);
            // Checked here because send_through_curl raises a limit to at least 1 ms, which would
            // give an expired request another try. With 30000 ms allowed and 12000 ms spent, 18000
            // ms go on.
            if (left.count() <= 0)
                return std::unexpected(Error{Error::Kind::Timeout, "operation timed out: Operation timed out"});
            request.timeout = left;
        }
        // Three followed out of 10 leave 7. The check in the loop keeps the result from going
        // below 0, which matters because libcurl reads -1 as unlimited.
        if (request.max_redirects >= 0) request.max_redirects -= followed;
        request.url = std::move(next);
        return send_through_curl(pool, std::move(request), stop);
    }
}

Result<Response, Error> Client::send_through_curl(const std::shared_ptr<Pool>& pool, Request request,
                                                  std::stop_token stop) {
    // Has to precede curl_easy_init, since libcurl's global set-up must be complete before a
    // handle is made.
    global_init();
    if (may_start_with_tls(request)) load_tls_configuration();
    auto t = std::make_unique<Response::Transfer>();
    t->pool = pool;
    // The request moves into the transfer before any option is set, because libcurl keeps the
    // pointer to the body instead of copying it, and the body must outlive this call.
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
    // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name, in addition to the chain check above.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps a proxy's answer to CONNECT away from header_cb, which would otherwise receive it
    // along with the response's own headers.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, r.max_redirects);
    // The "*" matches every host, so proxy variables in the environment have no effect.
    if (r.bypass_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     r.connect_timeout ? std::max<long>(1, long(r.connect_timeout->count())) : kNoConnectTimeoutMs);
    // At least 1, because libcurl reads 0 as no limit at all.
    if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, long(r.timeout->count())));
    if (r.check_peer) {
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Response::Transfer::open_socket_cb);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
        // libcurl calls this once the connection stands and before the request is sent, on each
        // hop it follows.
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Response::Transfer::prereq_cb);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    }

    // A GET with a body does not fit here: it falls to the last branch, which sends the body and
    // names the method explicitly.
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
            // The explicit size lets the body hold NUL bytes; without it libcurl would measure the
            // data with strlen. It also gives an empty POST a length of 0.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        }
    }

    bool has_content_type = false;
    for (const auto& h : r.headers) {
        has_content_type = has_content_type || util::ascii_iequal(h.name, "content-type");
        // "Name;" is libcurl's notation for a header with an empty value, while "Name:" would
        // remove the header. The list copies each string, so line may go out of scope.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type made up for a body.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    // A name with nothing after the colon suppresses the form type libcurl would add. An empty
    // POST keeps that type, which matches request_head.
    if (!has_content_type && !r.body.empty()) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
        return std::unexpected(Error{Error::Kind::Other, "error sending request: cannot start transfer"});

    if (r.watch) {
        // Progress reporting is off by default, and the callback would not be called without this.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::progress_cb);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    }
    // Until a watched request is out, the idle limit bounds the sending.
    auto pumped = t->pump(stop, [tp = t.get()] { return tp->headers_done || (tp->request.watch && tp->sent); });
    if (!pumped) return std::unexpected(pumped.error());
    // Skipped when the headers came, or the transfer ended, during the first pump; there is then
    // nothing left to watch for.
    if (r.watch && !t->headers_done && !t->finished) {
        if (auto watched = t->watch_headers(stop); !watched) return std::unexpected(watched.error());
    }
    // Only a failure before the headers is returned from here. Once they have arrived the caller
    // gets a Response, even if the transfer has failed since.
    if (t->finished && t->result != CURLE_OK && !t->headers_done) return std::unexpected(t->error());
    return Response(std::move(t));
}

}  // namespace orvik::http
