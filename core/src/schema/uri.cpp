// URI reference resolution (RFC 3986 section 5) and JSON Pointer fragment decoding.
#include "schema/uri.hpp"

#include "util/ascii.hpp"

namespace orvik::schema {
namespace {

// Resolves a URI reference by parsing it and its base into parts, choosing each part from one or
// the other, and joining them into a new string. The parts are views into the caller's text, so
// they must not outlive it. An optional part tells absent from empty, which lets "a?" keep its
// "?". The pointer functions are a separate pair: one decodes a fragment into tokens, the other
// escapes a token and appends it.
struct Uri {
    std::string_view scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The order of the cuts matters. The fragment goes first because it may contain "?", ":" or "/":
// "a#b?c" has the fragment "b?c" and no query. The query goes before the scheme test, so the colon
// in "x?u=a:b" is not taken for the end of a scheme.
Uri parse(std::string_view s) {
    Uri u;
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        u.fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        u.query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    if (auto colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
        bool valid = true;
        for (size_t i = 0; i < colon && valid; ++i) valid = is_scheme_char(s[i], i == 0);
        if (valid && s.substr(0, colon).find('/') == std::string_view::npos) {
            u.scheme = s.substr(0, colon);
            s = s.substr(colon + 1);
        }
    }
    if (s.starts_with("//")) {
        s = s.substr(2);
        auto slash = s.find('/');
        u.authority = s.substr(0, slash);
        s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
    }
    u.path = s;
    return u;
}

// For "/a/b/../c" the output grows to "/a/b", then "/../" shrinks the input to "/c" and cuts the
// output back to "/a", giving "/a/c". A ".." with nothing left to remove is dropped, so "/../a"
// becomes "/a".
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // Skips the leading slash in the search. Otherwise it would be found at 0, nothing
            // would be consumed and the loop would not end.
            size_t start = in.front() == '/' ? 1 : 0;
            auto next = in.find('/', start);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c".
std::string merge_paths(const Uri& base, std::string_view reference_path) {
    if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
    auto slash = base.path.rfind('/');
    if (slash == std::string_view::npos) return std::string(reference_path);
    return std::string(base.path.substr(0, slash + 1)) + std::string(reference_path);
}

std::string recompose(std::string_view scheme, const std::optional<std::string_view>& authority, std::string_view path,
                      const std::optional<std::string_view>& query, const std::optional<std::string_view>& fragment) {
    std::string out;
    if (!scheme.empty()) out.append(scheme).push_back(':');
    if (authority) out.append("//").append(*authority);
    out.append(path);
    if (query) out.append("?").append(*query);
    if (fragment) out.append("#").append(*fragment);
    return out;
}

}  // namespace

std::string resolve_uri(std::string_view base_text, std::string_view reference_text) {
    Uri ref = parse(reference_text);
    if (!ref.scheme.empty()) {
        return recompose(ref.scheme, ref.authority, remove_dot_segments(ref.path), ref.query, ref.fragment);
    }
    Uri base = parse(base_text);
    if (ref.authority) {
        return recompose(base.scheme, ref.authority, remove_dot_segments(ref.path), ref.query, ref.fragment);
    }
    if (ref.path.empty()) {
        return recompose(base.scheme, base.authority, base.path, ref.query ? ref.query : base.query, ref.fragment);
    }
    std::string path =
        ref.path.front() == '/' ? remove_dot_segments(ref.path) : remove_dot_segments(merge_paths(base, ref.path));
    return recompose(base.scheme, base.authority, path, ref.query, ref.fragment);
}

// The flag separates "a#" from "a", which both have an empty fragment.
UriParts split_fragment(std::string_view uri) {
    auto hash = uri.find('#');
    if (hash == std::string_view::npos) return {uri, {}, false};
    return {uri.substr(0, hash), uri.substr(hash + 1), true};
}

// Percent escapes are decoded before splitting, so "/a%2Fb" gives the two tokens "a" and "b",
// while "/a~1b" gives the single token "a/b". Malformed input yields nullopt.
std::optional<std::vector<std::string>> decode_pointer_fragment(std::string_view fragment) {
    std::string decoded;
    for (size_t i = 0; i < fragment.size(); ++i) {
        if (fragment[i] != '%') {
            decoded.push_back(fragment[i]);
            continue;
        }
        int hi = i + 1 < fragment.size() ? util::hex_digit_value(fragment[i + 1]) : -1;
        int lo = i + 2 < fragment.size() ? util::hex_digit_value(fragment[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    std::vector<std::string> tokens;
    // No tokens means the whole document, unlike "/", which yields one empty token.
    if (decoded.empty()) return tokens;
    if (decoded.front() != '/') return std::nullopt;
    size_t pos = 1;
    while (true) {
        auto next = decoded.find('/', pos);
        std::string_view raw =
            std::string_view(decoded).substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        std::string token;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                token.push_back(raw[i]);
            } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                // Each escape is consumed in a single pass, so "~01" becomes "~1" and is not
                // decoded again to "/".
                token.push_back(raw[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                return std::nullopt;
            }
        }
        tokens.push_back(std::move(token));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return tokens;
}

// Escapes while copying, so the inserted "~" is not itself escaped: the token "a/b~c" is appended
// as "/a~1b~0c".
void append_pointer_token(std::string& pointer, std::string_view token) {
    pointer.push_back('/');
    while (true) {
        const auto special = token.find_first_of("~/");
        pointer.append(token.substr(0, special));
        if (special == std::string_view::npos) return;
        pointer.append(token[special] == '~' ? "~0" : "~1");
        token.remove_prefix(special + 1);
    }
}

}  // namespace orvik::schema
