// The shared GET: client settings, the body limit, the status line and the error texts.
#include "web/http_get.hpp"

#include <fmt/format.h>

#include <charconv>

#include "http/client.hpp"
#include "http/url.hpp"
#include "util/utf8.hpp"
#include "web/peer_check.hpp"

namespace orvik::web {
namespace {

// Fetches one page by GET and returns its body as UTF-8 text, or an error that tells which stage
// failed. http_get_text vets the URL, sends the request with a peer check attached, turns down any
// status that is not a success, and then collects the body chunk by chunk under a byte limit. The
// reason table serves only the wording of status errors.
struct Reason {
    int code;
    std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A linear scan finds the phrase, so the table's order does not matter; a code it lacks, such as
// 299, gets the placeholder.
std::string_view reason_phrase(int code) {
    for (const auto& reason : kReasons)
        if (reason.code == code) return reason.phrase;
    return "<unknown status code>";
}

// Shared by the declared-length check and the running check, so both report the limit in the same
// words.
std::string too_large(std::size_t limit) { return fmt::format("the body is larger than the limit of {} bytes", limit); }

}  // namespace

std::string status_text(int code) { return fmt::format("{} {}", code, reason_phrase(code)); }

Result<std::string> http_get_text(std::string_view tool, const GetRequest& get, std::stop_token stop) {
    const auto fail = [tool](std::string message) {
        return std::unexpected(AgentError::tool_execution(std::string(tool), std::move(message)));
    };
    // libcurl would guess "http://" for text without a scheme; only absolute
    // http and https URLs go out.
    const auto parsed = http::parse_url(get.url);
    if (!parsed) return fail("HTTP request failed: invalid URL: not an absolute URL with a host");
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail(fmt::format("HTTP request failed: URL scheme is not allowed: {}", parsed->scheme));
    http::Request request;
    request.url = get.url;
    request.timeout = get.timeout;
    request.headers.push_back({"User-Agent", std::string(kUserAgent)});
    if (get.accept_language) request.headers.push_back({"Accept-Language", *get.accept_language});
    // The check is built from the URL being requested and has to be set before the request is
    // moved into send.
    request.check_peer = connected_address_check(get.url);

    auto response = http::Client().send(std::move(request), stop);
    if (!response) {
        // A stop request is reported as cancellation, not as a failure of the tool; the read loop
        // below makes the same distinction.
        if (response.error().kind == http::Error::Kind::Cancelled) return std::unexpected(AgentError::cancelled());
        return fail(fmt::format("HTTP request failed: {}", response.error().message));
    }
    if (!response->is_success())
        return fail(fmt::format("HTTP request returned status {}", status_text(response->status())));

    const auto read_failed = [&](std::string cause) {
        return fail(fmt::format("failed to read HTTP response body: {}", cause));
    };
    // A declared length over the limit fails before any of the body is read here. The header is
    // only a shortcut: when it is absent or not a number, the running count in the loop still
    // enforces the limit.
    if (const auto length = response->header("Content-Length")) {
        std::size_t declared = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
        // A number too large for size_t leaves `declared` at 0, so the overflow must be tested on
        // its own; it is certainly over the limit.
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
        // An empty optional inside a successful result marks the end of the body.
        if (!*piece) break;
        // Tested before appending, so `body` never grows past the limit. With a limit of 10 and 8
        // bytes held, a 2-byte piece fits and a 3-byte piece fails.
        if (body.size() + (*piece)->size() > get.max_body_bytes) return read_failed(too_large(get.max_body_bytes));
        body += **piece;
    }
    // Decoding waits for the whole body because a character may be split between two chunks. The
    // limit counts raw bytes: one invalid byte becomes a three-byte U+FFFD, so the returned text
    // can be longer than the limit.
    return util::from_utf8_lossy(body);
}

}  // namespace orvik::web
