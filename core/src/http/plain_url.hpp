// The strict reading of plain http URLs: only what this transport and libcurl read alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Four decimal numbers 0-255 without leading zeros, dot-separated.
bool is_dotted_quad(std::string_view s);
// Letters, digits, '-' and '.', no empty label, and a last label that starts with a
// letter; otherwise only a dotted quad (parsers read other digit forms as numbers:
// 0x7f000001, 2130706433).
bool is_plain_host(std::string_view host);

// A URL only of the plainest parts (IPv4, [IPv6] or letters/digits/-/. host, a port
// 1-65535, RFC 3986 characters in path and query, no userinfo); nullopt for anything else.
std::optional<Url> parse_url(std::string_view text);

// A Location resolved against the URL it came from: an absolute URL (bytes that
// cannot stand in a URL percent-encoded), to be read again by parse_url or libcurl.
std::string resolve_reference(const Url& base, std::string_view reference);

}  // namespace orvik::http::plain
