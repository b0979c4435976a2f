// One level of decoding with its map back onto the source.
#include "sanitize/decoded_text.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "sanitize/char_class.hpp"
#include "util/utf8.hpp"

namespace orvik::sanitize::detail {
namespace {

// Returns 0 to 15, or -1 for a byte that is no hex digit, which callers test before they add it to
// a number.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `count` hex digits at `at`, or -1.
long hex_at(std::string_view text, std::size_t at, std::size_t count) {
    // Too few characters left counts as no number, so callers may ask for digits past the end of
    // the text without a check of their own.
    if (at + count > text.size()) return -1;
    long value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const int d = hex_digit(text[at + k]);
        if (d < 0) return -1;
        // Digits go in from the left: "4a" gives 4, then 4 * 16 + 10 = 74.
        value = value * 16 + d;
    }
    return value;
}

// Code points that are dropped from the decoded text. The lead byte of each one's UTF-8 form must
// be marked in kMayStart, or decode_once() never tests for it.
bool is_invisible(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || c == 0x00AD || c == 0x180E;
}

}  // namespace

// Measures a terminal control sequence from its '[' on; `at` is the position just after the escape
// character, however that was written. Returns 0 when none stands there, and callers add the
// length of their own form of the escape character.
std::size_t terminal_sequence_length(std::string_view t, std::size_t at) {
    if (at >= t.size() || t[at] != '[') return 0;
    std::size_t k = at + 1;
    while (k < t.size() && t[k] >= 0x30 && t[k] <= 0x3F) ++k;
    // One intermediate byte of the kinds terminals use ("\e[2 q", "\e[!p"): a
    // longer run ("\e[' --password") is text, whose removal would join words.
    if (k < t.size() && (t[k] == ' ' || t[k] == '!' || t[k] == '$' || t[k] == '#')) ++k;
    if (k >= t.size() || t[k] < 0x40 || t[k] > 0x7E) return 0;
    // Colour and erase ("\e[31m", "\e[K") stand before any text; another final
    // glued to a word may be the word's first letter ("\e[1sk-…" is not "k-…").
    if (t[k] != 'm' && t[k] != 'K' && k + 1 < t.size() && is_token_char(t[k + 1])) return 0;
    // The final byte is counted too: for "[31m" at 0, k stops at 3 and the result is 4.
    return k + 1 - at;
}

namespace {

// What one escape at `at` stands for: its length in the source and the code
// point (or none, for a removed character). length 0: no escape here.
struct Escape {
    std::size_t length = 0;
    std::optional<char32_t> code_point;
};

// Reads a backslash escape. One it does not know, or one that is cut short, gives length 0, so its
// backslash stays in the text as an ordinary character.
Escape json_escape(std::string_view t, std::size_t at) {
    if (at + 1 >= t.size()) return {};
    switch (t[at + 1]) {
        case 'n': return {2, U'\n'};
        case 't': return {2, U'\t'};
        case 'r': return {2, U'\r'};
        case '"': return {2, U'"'};
        case '\'': return {2, U'\''};
        case '\\': return {2, U'\\'};
        case '/': return {2, U'/'};
        case 'e':
            if (const std::size_t csi = terminal_sequence_length(t, at + 2)) return {2 + csi, std::nullopt};
            return {};
        case 'x': {
            // A failed read gives -1, which passes neither test below. Control codes are left as
            // written too, save an escape character that begins a terminal sequence.
            const long v = hex_at(t, at + 2, 2);
            if (v == 0x1B)
                if (const std::size_t csi = terminal_sequence_length(t, at + 4)) return {4 + csi, std::nullopt};
            if (v >= 0x20 && v < 0x7F) return {4, static_cast<char32_t>(v)};
            return {};
        }
        case 'u': {
            const long v = hex_at(t, at + 2, 4);
            if (v < 0) return {};
            if (v >= 0xD800 && v <= 0xDBFF) {
                const long low = t.substr(at + 6, 2) == "\\u" ? hex_at(t, at + 8, 4) : -1;
                if (low >= 0xDC00 && low <= 0xDFFF)
                    return {12, static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00))};
                return {6, util::kReplacementChar};
            }
            if (v >= 0xDC00 && v <= 0xDFFF) return {6, util::kReplacementChar};
            if (v == 0) return {6, util::kReplacementChar};
            // A terminal's colour or cursor sequence ("\u001b[01;31m") is removed like an invisible character.
            if (v == 0x1B)
                if (const std::size_t csi = terminal_sequence_length(t, at + 6)) return {6 + csi, std::nullopt};
            if (is_invisible(static_cast<char32_t>(v))) return {6, std::nullopt};
            return {6, static_cast<char32_t>(v)};
        }
        default: return {};
    }
}

Escape html_entity(std::string_view t, std::size_t at) {
    // The longest entity read here ("&#x10FFFF;") has ten bytes.
    const std::size_t semi = t.substr(at + 1, 10).find(';');
    if (semi == std::string_view::npos) return {};
    // `semi` counts from after the '&', so 2 more take in the '&' and the ';': "&lt;" has semi 2
    // and length 4.
    const std::size_t length = semi + 2;
    const std::string_view name = t.substr(at + 1, semi);
    if (name == "lt") return {length, U'<'};
    if (name == "gt") return {length, U'>'};
    if (name == "amp") return {length, U'&'};
    if (name == "quot") return {length, U'"'};
    if (name == "apos") return {length, U'\''};
    // Becomes a plain space, not U+00A0, so the ASCII tests for white space see it.
    if (name == "nbsp") return {length, U' '};
    if (name.size() < 2 || name[0] != '#') return {};
    long value = 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // Seven digits at most keep the value far inside a long, so the range test below sees the true
    // number.
    if (digits.empty() || digits.size() > 7) return {};
    for (char c : digits) {
        const int d = hex ? hex_digit(c) : (is_digit(c) ? c - '0' : -1);
        if (d < 0) return {};
        value = value * (hex ? 16 : 10) + d;
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {length, util::kReplacementChar};
    if (is_invisible(static_cast<char32_t>(value))) return {length, std::nullopt};
    return {length, static_cast<char32_t>(value)};
}

Escape percent_form(std::string_view t, std::size_t at) {
    const long v = hex_at(t, at + 1, 2);
    // Only printable ASCII, tab and line breaks are decoded. A byte from 0x80 up is just part of a
    // UTF-8 character, so "%C3%A9" stays as it is.
    if ((v >= 0x20 && v < 0x7F) || v == '\t' || v == '\n' || v == '\r') return {3, static_cast<char32_t>(v)};
    return {};
}

// Picks the reader by the first byte; `at` must lie inside the text. Length 0 tells the caller to
// copy that byte unchanged.
Escape escape_at(std::string_view t, std::size_t at) {
    switch (t[at]) {
        case '\\': return json_escape(t, at);
        case '&': return html_entity(t, at);
        case '%': return percent_form(t, at);
        case '\x1b':
            if (const std::size_t csi = terminal_sequence_length(t, at + 1)) return {1 + csi, std::nullopt};
            return {};
        default: break;
    }
    // Invisible characters: U+00AD (C2 AD), U+180E (E1 A0 8E), U+2xxx (E2 ..), U+FEFF (EF BB BF).
    const auto step = util::decode_utf8(t, at);
    if (step.valid && is_invisible(step.code_point)) return {step.length, std::nullopt};
    return {};
}

// A cheap test that spares most bytes the call to escape_at(). Every byte that can begin an escape
// there must be marked here; a form added to one and not to the other is skipped.
constexpr std::array<bool, 256> kMayStart = [] {
    std::array<bool, 256> may{};
    for (unsigned char c : {'\\', '&', '%', '\x1b'}) may[c] = true;
    for (int c : {0xC2, 0xE1, 0xE2, 0xEF}) may[c] = true;
    return may;
}();

}  // namespace

// Maps a span of the decoded text to the source it came from. For "%41b" the text is "Ab" and
// origin is {0, 3, 4}, so the span {0, 1} becomes {0, 3}, the whole escape.
SecretSpan DecodedText::source_span(SecretSpan span) const {
    const std::size_t begin = origin[span.begin];
    if (span.end <= span.begin) return {begin, begin};
    const std::uint32_t last = origin[span.end - 1];
    // Bytes of one decoded character share an origin, so a span that ends inside the character is
    // widened to its end. The end is where the next kept character begins, which also takes in
    // anything removed between them.
    std::size_t k = span.end;
    while (k + 1 < origin.size() && origin[k] == last) ++k;
    return {begin, origin[k]};
}

// Call it on the inner decoding, whose origins are positions in outer's text. "%2541" decodes to
// "%41" with origins {0, 3, 4, 5}, and that to "A" with {0, 3}; composed, these become {0, 5}. The
// closing entry maps too, as outer has one of its own.
void DecodedText::compose(const DecodedText& outer) {
    for (auto& at : origin) at = outer.origin[at];
}

// Decodes in a single pass and never rereads its output, so "%2541" gives "%41" and a further
// level takes another call. Returns nullopt, with nothing copied, when the text holds no escape.
std::optional<DecodedText> decode_once(std::string_view t) {
    std::size_t first = 0;
    Escape escape;
    for (; first < t.size(); ++first)
        if (kMayStart[static_cast<unsigned char>(t[first])] && (escape = escape_at(t, first)).length) break;
    if (first == t.size()) return std::nullopt;

    DecodedText out;
    out.text.reserve(t.size());
    out.origin.reserve(t.size() + 1);
    out.text.append(t.substr(0, first));
    // Up to the first escape the text is unchanged, so each byte maps to itself.
    for (std::uint32_t k = 0; k < first; ++k) out.origin.push_back(k);
    std::size_t pos = first;
    // At the top of each round `escape` describes what stands at `pos`; the search above left it
    // so for the first round.
    while (pos < t.size()) {
        if (!escape.length) {
            out.text += t[pos];
            out.origin.push_back(static_cast<std::uint32_t>(pos));
            ++pos;
        } else {
            if (escape.code_point) {
                const std::size_t before = out.text.size();
                util::append_utf8(out.text, *escape.code_point);
                // One code point may take several bytes of UTF-8, and each gets the escape's
                // start, so origin keeps one entry per byte of text. A removed character adds
                // neither.
                out.origin.insert(out.origin.end(), out.text.size() - before, static_cast<std::uint32_t>(pos));
            }
            pos += escape.length;
        }
        escape = pos < t.size() && kMayStart[static_cast<unsigned char>(t[pos])] ? escape_at(t, pos) : Escape{};
    }
    // One entry more than the text has bytes: source_span() needs it for a span that reaches the
    // end.
    out.origin.push_back(static_cast<std::uint32_t>(t.size()));
    return out;
}

}  // namespace orvik::sanitize::detail

namespace orvik::sanitize::detail {

namespace {

// One character as the shell reads it, and where it stands in the source.
struct Piece {
    char c;
    std::uint32_t origin;
};

// The shell's reading of the n characters at(0) .. at(n - 1): quotes removed, splices joined, escapes read.
template <class At>
void unquote_words(std::size_t n, At at, DecodedText& out) {
    auto keep = [&](const Piece& p) {
        out.text += p.c;
        out.origin.push_back(p.origin);
    };
    // Quoting begins closed on each call and closes again at every newline, so a stray apostrophe
    // upsets the reading of its own line only.
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (std::size_t k = 0; k < n; ++k) {
        const Piece here = at(k);
        const char c = here.c;
        if (c == '\n') {
            quote = Quote::None;
            keep(here);
        } else if (quote == Quote::Single) {
            if (c == '\'') quote = Quote::None;
            else keep(here);
        } else if (quote == Quote::Double) {
            // Between double quotes a backslash escapes only the four characters listed; before
            // any other it is kept as text.
            if (c == '"') quote = Quote::None;
            else if (c == '\\' && k + 1 < n && std::string_view("\"\\$`").find(at(k + 1).c) != std::string_view::npos)
                keep(at(++k));
            else keep(here);
        } else if (c == '\'') {
            quote = Quote::Single;
        } else if (c == '"') {
            quote = Quote::Double;
        } else if (c == '$' && k + 1 < n && at(k + 1).c == '\'') {
            quote = Quote::Single;
            ++k;
        } else if (c == '\\' && k + 1 < n && at(k + 1).c != '\n') {
            // The escaped character keeps its own position, not the backslash's. A backslash
            // before a newline, or at the end, is kept.
            keep(at(++k));
        } else {
            keep(here);
        }
    }
}

}  // namespace

// Undoes shell quoting, so a value spliced from several quoted parts reads as one: 'a'"'"'b'
// becomes a'b, with origins 1, 4 and 7. Returns nullopt when no such splice is present, and
// ordinary quotes alone do not count.
std::optional<DecodedText> shell_unquoted(std::string_view t) {
    // Every form holds a single quote: one pass over them finds the splices
    // ('"'"', '\'', $'…', "'"), and those written inside a JSON string ('\"'\"',
    // '\\''), whose strings are each read on their own, their escapes first.
    bool plain = false, in_json = false;
    // The search stops at the first JSON form, since that settles how the whole text is read,
    // whatever plain forms it also holds.
    for (const void* q = std::memchr(t.data(), '\'', t.size()); q && !in_json;) {
        const auto p = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
        const std::string_view at = t.substr(p);
        in_json = at.starts_with("'\\\"'\\\"'") || at.starts_with("'\\\\''");
        plain = plain || at.starts_with("'\"'\"'") || at.starts_with("'\\''") || (p > 0 && t[p - 1] == '$') ||
                (p > 0 && t[p - 1] == '"' && at.size() > 1 && at[1] == '"');
        q = p + 1 < t.size() ? std::memchr(t.data() + p + 1, '\'', t.size() - p - 1) : nullptr;
    }
    if (!plain && !in_json) return std::nullopt;
    DecodedText out;
    out.text.reserve(t.size());
    out.origin.reserve(t.size() + 1);
    std::vector<Piece> pieces;
    if (!in_json) {
        unquote_words(t.size(), [&](std::size_t k) { return Piece{t[k], static_cast<std::uint32_t>(k)}; }, out);
    } else {
        // Text outside the strings is copied as it is, and so are the double quotes that bound
        // each string; only what lies between them goes through unquote_words().
        for (std::size_t k = 0; k < t.size(); ++k) {
            out.text += t[k];
            out.origin.push_back(static_cast<std::uint32_t>(k));
            if (t[k] != '"') continue;
            pieces.clear();
            std::size_t j = k + 1;
            for (; j < t.size() && t[j] != '"'; ++j) {
                // Taken before j moves past the backslash, so an escaped character maps to where
                // its escape begins.
                const auto at = static_cast<std::uint32_t>(j);
                if (t[j] != '\\' || j + 1 >= t.size()) {
                    pieces.push_back({t[j], at});
                    continue;
                }
                const char e = t[++j];
                pieces.push_back({e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e, at});
            }
            unquote_words(pieces.size(), [&](std::size_t k) { return pieces[k]; }, out);
            // A string cut off by the end of the text has no closing quote to copy.
            if (j < t.size()) {
                out.text += '"';
                out.origin.push_back(static_cast<std::uint32_t>(j));
            }
            // Leaves k on the closing quote, which the loop then steps past; otherwise it would be
            // taken for the start of another string.
            k = j;
        }
    }
    out.origin.push_back(static_cast<std::uint32_t>(t.size()));
    return out;
}

}  // namespace orvik::sanitize::detail
