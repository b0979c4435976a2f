// The shared GET: client settings, the body limit, the status line and the error texts.
#include "web/http_get.hpp"

#include <fmt/format.h>

#include <charconv>

#include "http/client.hpp"
#include "util/utf8.hpp"
#include "web/peer_check.hpp"
#include "web/url.hpp"

namespace orvik::web {
namespace {

std::string_view reason_phrase(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

std::string too_large(std::size_t limit) {
    return fmt::format("the body is larger than the limit of {} bytes", limit);
}

}  // namespace

std::string status_text(int code) { return fmt::format("{} {}", code, reason_phrase(code)); }

Result<std::string> http_get_text(std::string_view tool, const GetRequest& get, std::stop_token stop) {
    const auto fail = [tool](std::string message) {
        return std::unexpected(AgentError::tool_execution(std::string(tool), std::move(message)));
    };
    http::Request request;
    request.url = get.url;
    request.timeout = get.timeout;
    request.headers.push_back({"User-Agent", std::string(kUserAgent)});
    if (get.accept_language) request.headers.push_back({"Accept-Language", *get.accept_language});
    const auto parsed = parse_url(get.url);
    request.check_peer = connected_address_check(parsed ? parsed->host : std::string());

    auto response = http::Client().send(std::move(request), stop);
    if (!response) {
        if (response.error().kind == http::Error::Kind::Cancelled) return std::unexpected(AgentError::cancelled());
        return fail(fmt::format("HTTP request failed: {}", response.error().message));
    }
    if (!response->is_success()) return fail(fmt::format("HTTP request returned status {}", status_text(response->status())));

    const auto read_failed = [&](std::string cause) {
        return fail(fmt::format("failed to read HTTP response body: {}", cause));
    };
    if (const auto length = response->header("Content-Length")) {
        std::size_t declared = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > get.max_body_bytes))
            return read_failed(too_large(get.max_body_bytes));
    }
    std::string body;
    while (true) {
        auto piece = response->next_chunk(stop);
        if (!piece) {
            if (piece.error().kind == http::Error::Kind::Cancelled) return std::unexpected(AgentError::cancelled());
            return read_failed(piece.error().message);
        }
        if (!*piece) break;
        if (body.size() + (*piece)->size() > get.max_body_bytes) return read_failed(too_large(get.max_body_bytes));
        body += **piece;
    }
    return util::from_utf8_lossy(body);
}

}  // namespace orvik::web
