// The plain-http URL reader: a strict parse, dot segments removed as libcurl does, and Location resolution.
#include "http/plain_url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>

#include "http/address_policy.hpp"
#include "util/ascii.hpp"
#include "util/ip_literal.hpp"

namespace orvik::http::plain {
namespace {

// unreserved, sub-delims, ':', '@', '/', '?' and %XX: all a path, query or fragment may hold.
bool is_uri_text(std::string_view s) {
    // NUL needs its own test in this loop, because strchr also finds the terminator of its set and
    // would accept it.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must lie within the text, so "%4" at the end fails just as "%zz" does.
            // The step that follows skips them, leaving the loop's own increment to pass the '%'.
            if (i + 2 >= s.size() || !util::is_ascii_hex_digit(s[i + 1]) || !util::is_ascii_hex_digit(s[i + 2])) return false;
            i += 2;
        } else if (!util::is_ascii_alpha(c) && !util::is_ascii_digit(c) && (c == '\0' || !std::strchr("-._~!$&'()*+,;=:@/?", c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_dotted_quad(std::string_view s) {
    int parts = 0;
    while (true) {
        std::size_t n = 0;
        int value = 0;
        while (n < s.size() && util::is_ascii_digit(s[n])) value = value * 10 + (s[n++] - '0');
        // "0" is a valid part but "01" is not, since some parsers read a leading zero as octal. An
        // empty part fails here too, which covers "1..2.3" and a trailing dot after fewer than
        // four parts.
        if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
        ++parts;
        s.remove_prefix(n);
        // The text may end only after the fourth number, and nothing may follow that one: "1.2.3"
        // fails here, and "1.2.3.4." on the next line.
        if (s.empty()) return parts == 4;
        if (s[0] != '.' || parts == 4) return false;
        s.remove_prefix(1);
    }
}

bool is_plain_host(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
        return false;
    for (char c : host)
        if (!util::is_ascii_alpha(c) && !util::is_ascii_digit(c) && c != '-' && c != '.') return false;
    // The last label decides whether a parser could take the host for a number. "0x7f.1" ends in
    // "1" and is no dotted quad, so it is refused, while "1.2.3.4.com" ends in a letter and
    // passes.
    const auto last = host.rfind('.');
    const char first_of_last = host[last == std::string_view::npos ? 0 : last + 1];
    return util::is_ascii_alpha(first_of_last) || is_dotted_quad(host);
}

namespace {

// Moves whole segments, each with its leading slash, from in to out and lets ".." take back the
// last one. For "/a/../b/./c", "/a" is copied and then dropped, "/b" is copied, "/./" is skipped
// and "/c" is added, giving "/b/c".
std::string remove_dot_segments(std::string_view path) {
    std::string in(path), out;
    std::size_t i = 0;
    // Cuts at the last slash and removes the slash as well. With nothing left to drop the output
    // stays empty, so "/../../x" cannot climb above the root and becomes "/x".
    const auto drop_last = [&out] { out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/')); };
    while (i < in.size()) {
        const std::string_view rest = std::string_view(in).substr(i);
        if (rest.starts_with("../")) {
            i += 3;
        } else if (rest.starts_with("./")) {
            i += 2;
        } else if (rest.starts_with("/./")) {
            i += 2;
        } else if (rest == "/.") {
            // A final dot segment leaves its slash behind for the next pass to copy: "/a/."
            // becomes "/a/", not "/a".
            in.replace(i, 2, "/");
        } else if (rest.starts_with("/../")) {
            // Advances by three of the four characters, so the closing slash stays as the start of
            // the next segment.
            i += 3;
            drop_last();
        } else if (rest == "/..") {
            in.replace(i, 3, "/");
            drop_last();
        } else if (rest == "." || rest == "..") {
            i = in.size();
        } else {
            // The search starts one past i, as the segment's own leading slash would otherwise be
            // found and nothing would be copied.
            const auto next = in.find('/', i + 1);
            const auto end = next == std::string::npos ? in.size() : next;
            out.append(in, i, end - i);
            i = end;
        }
    }
    return out;
}

}  // namespace

std::string Url::authority() const {
    // The host is stored without brackets, but a port after an IPv6 address would be ambiguous
    // without them, so they are put back.
    const std::string name = is_ipv6 ? "[" + host + "]" : host;
    return port == 80 ? name : fmt::format("{}:{}", name, port);
}

bool Url::is_numeric_or_localhost() const { return is_ipv6 || is_dotted_quad(host) || is_loopback(host); }

std::optional<Url> parse_url(std::string_view text) {
    if (text.size() < 7 || !util::ascii_iequal(text.substr(0, 7), "http://")) return std::nullopt;
    std::string_view rest = text.substr(7);
    std::string_view fragment;
    // The fragment is cut off first, so that a '/' or '?' inside it is not taken for the start of
    // the path or query. A second '#' is not among the allowed characters, so "a#b#c" is refused.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
        if (!is_uri_text(fragment.substr(1))) return std::nullopt;
    }
    const auto path_start = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, path_start);
    std::string_view path_query = path_start == std::string_view::npos ? "" : rest.substr(path_start);
    if (!is_uri_text(path_query)) return std::nullopt;

    Url url;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(util::strip_ipv6_brackets(authority.substr(0, close + 1)));
        // The address is parsed and printed again, and the result must equal the input: "0:0::1"
        // comes back as "::1" and is therefore refused.
        in6_addr addr{};
        char canonical[INET6_ADDRSTRLEN] = {};
        // Only the canonical spelling: libcurl reports IPv6 addresses rewritten that way.
        if (::inet_pton(AF_INET6, url.host.c_str(), &addr) != 1 ||
            !::inet_ntop(AF_INET6, &addr, canonical, sizeof canonical) || url.host != canonical)
            return std::nullopt;
        url.is_ipv6 = true;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        // No separate test for user names is needed. In "user@host" the '@' fails is_plain_host,
        // and in "user:pw@host" the text after the colon fails as a port.
        const auto colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (!is_plain_host(url.host)) return std::nullopt;
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }
    if (has_port) {
        // The limit of five digits keeps the sum below within an int, at 99999 at most; the range
        // check then removes values such as 65536.
        if (port_text.empty() || port_text.size() > 5 || port_text[0] == '0') return std::nullopt;
        int port = 0;
        for (char c : port_text) {
            if (!util::is_ascii_digit(c)) return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
        url.port = port;
    }

    const auto query_start = path_query.find('?');
    const std::string_view path = path_query.substr(0, query_start);
    const std::string_view query = query_start == std::string_view::npos ? "" : path_query.substr(query_start);
    // Only the path is normalized; dots in the query are data and stay as written.
    std::string normal_path = path.empty() ? "/" : remove_dot_segments(path);
    if (normal_path.empty() || normal_path[0] != '/') normal_path.insert(0, "/");
    // Built from the authority as written, so upper-case letters and an explicit ":80" survive
    // here and in text, although authority() leaves that port out.
    url.origin = "http://" + std::string(authority);
    url.target = normal_path + std::string(query);
    url.text = url.origin + url.target + std::string(fragment);
    return url;
}

std::string resolve_reference(const Url& base, std::string_view reference) {
    std::string ref;
    // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits:
    // the UTF-8 bytes of "é" become "%C3%A9". A '%' is passed through, so text that is already
    // encoded is not encoded twice.
    for (unsigned char c : reference) {
        if (c <= 0x20 || c >= 0x7f)
            ref += fmt::format("%{:02X}", c);
        else
            ref += char(c);
    }
    // A scheme starts with a letter and counts only if a ':' follows directly. In "a/b:c" the scan
    // stops at the slash, so that reference stays relative.
    std::size_t scheme_end = 0;
    while (scheme_end < ref.size() &&
           (util::is_ascii_alpha(ref[scheme_end]) ||
            (scheme_end > 0 && (util::is_ascii_digit(ref[scheme_end]) || std::strchr("+.-", ref[scheme_end])))))
        ++scheme_end;
    if (scheme_end > 0 && scheme_end < ref.size() && ref[scheme_end] == ':') return ref;
    // Must be tested before the single slash: "//other:1/p" names another host and would otherwise
    // become a path on this one. It takes the scheme of the base, which is always http here.
    if (ref.starts_with("//")) return "http:" + ref;
    const std::string_view target = base.target;
    const std::string_view path = target.substr(0, target.find('?'));
    if (ref.starts_with('/')) return base.origin + ref;
    if (ref.starts_with('?')) return base.origin + std::string(path) + ref;
    if (ref.starts_with('#')) return base.origin + std::string(target) + ref;
    // Keeps the base path up to and including its last slash: "c" against "/a/b?q=1" gives "/a/c".
    // Dot segments are left in place, since parse_url removes them when the result is read again.
    return base.origin + std::string(path.substr(0, path.rfind('/') + 1)) + ref;
}

}  // namespace orvik::http::plain
