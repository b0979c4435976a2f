// Glob pattern parsing and per-component matching.
#include "glob/pattern.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orvik::glob {
namespace {

// Invalid bytes decode to values above the Unicode range so that no class
// range can match them, while `?` and `*` still step over them one by one.
constexpr char32_t kInvalidBase = 0x110000;

// One decoded character: its code point, or a stand-alone value above the Unicode range for an
// invalid byte, and the bytes it takes up.
struct Decoded {
    char32_t cp;
    std::size_t len;
};

// Needs `i` inside `s`. The length is at least 1 whatever the bytes are, so loops that advance by
// it end. A broken sequence gives up only its lead byte, and its remaining bytes are then decoded
// one by one. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives U+00E9 with length 2.
Decoded decode(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return {kInvalidBase + b0, 1};
    // A sequence cut off by the end of the text must be caught before the loop below indexes its
    // missing bytes.
    if (i + len > s.size()) return {kInvalidBase + b0, 1};
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {kInvalidBase + b0, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must
    // reach. Surrogates and values past U+10FFFF are invalid too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidBase + b0, 1};
    return {cp, len};
}

// Both ends of a range count. A reversed range such as `z-a` holds nothing, so it adds no match
// and no error.
bool class_matches(const ComponentPattern::Token& token, char32_t cp) {
    bool in = false;
    for (auto [lo, hi] : token.ranges) {
        if (cp >= lo && cp <= hi) {
            in = true;
            break;
        }
    }
    return in != token.negated;
}

// Whether one fixed-width token matches at `i`; sets `len` to the bytes used.
bool match_one(const ComponentPattern::Token& token, std::string_view name, std::size_t i, std::size_t& len) {
    using Type = ComponentPattern::Token::Type;
    switch (token.type) {
    case Type::Text:
        // compare() cuts the compared part at the end of `name`, so a remainder shorter than the
        // token is simply unequal. `i` must not lie past the end, or it throws.
        if (name.compare(i, token.text.size(), token.text) != 0) return false;
        len = token.text.size();
        return true;
    case Type::AnyChar:
        len = decode(name, i).len;
        return true;
    case Type::Class: {
        auto d = decode(name, i);
        len = d.len;
        return class_matches(token, d.cp);
    }
    // `*` has no fixed width; matches() deals with it before calling here.
    case Type::AnySequence:
        break;
    }
    return false;
}

}  // namespace

std::string PatternError::display() const {
    return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

// A lone `]` does not count, nor do braces: only an opening `[` can start a class.
bool has_wildcard(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

std::expected<ComponentPattern, PatternError> ComponentPattern::parse(std::string_view component,
                                                                      std::size_t offset) {
    using Type = Token::Type;
    ComponentPattern out;
    out.text_ = std::string(component);
    // Without a wildcard character there is no syntax to get wrong; the tokens stay empty and
    // matches() compares the whole text.
    if (!has_wildcard(component)) {
        out.kind_ = Kind::Literal;
        return out;
    }
    out.kind_ = Kind::Wildcard;
    std::size_t i = 0;
    std::size_t pos = offset;  // character position of component[i]
    // Joins neighbouring literal characters into one Text token. The bytes are kept as written, so
    // an invalid byte in the pattern still matches the same byte in a name.
    auto push_text = [&](std::string_view bytes) {
        if (!out.tokens_.empty() && out.tokens_.back().type == Type::Text) {
            out.tokens_.back().text.append(bytes);
        } else {
            Token t;
            t.text = std::string(bytes);
            out.tokens_.push_back(std::move(t));
        }
    };
    while (i < component.size()) {
        char c = component[i];
        if (c == '*') {
            std::size_t run = 0;
            while (i + run < component.size() && component[i + run] == '*') ++run;
            // `i` stands at the start of the run here, since a longer run never gets past these
            // checks; `pos` is therefore the position of its first `*`.
            if (run >= 3) return std::unexpected(PatternError{pos, std::string(kInvalidWildcards)});
            if (run == 2) {
                // `**` is accepted only as the whole component: `a**` fails at position 1, `**b`
                // at 0.
                if (component.size() != 2) return std::unexpected(PatternError{pos, std::string(kRecursiveComponent)});
                out.kind_ = Kind::Recursive;
                out.tokens_.clear();
                return out;
            }
            if (out.tokens_.empty() || out.tokens_.back().type != Type::AnySequence) {
                Token t;
                t.type = Type::AnySequence;
                out.tokens_.push_back(std::move(t));
            }
            ++i;
            ++pos;
        } else if (c == '?') {
            Token t;
            t.type = Type::AnyChar;
            out.tokens_.push_back(std::move(t));
            ++i;
            ++pos;
        } else if (c == '[') {
            const std::size_t open_pos = pos;
            std::size_t j = i + 1;
            Token t;
            t.type = Type::Class;
            if (j < component.size() && component[j] == '!') {
                t.negated = true;
                ++j;
            }
            std::size_t chars = 0;  // characters consumed after the opening bracket
            bool closed = false;
            bool first = true;
            while (j < component.size()) {
                // A `]` right after `[` or `[!` is a member, not the end: `[]]` matches "]", while
                // `[]` is never closed.
                if (component[j] == ']' && !first) {
                    closed = true;
                    ++j;
                    break;
                }
                first = false;
                auto lo = decode(component, j);
                j += lo.len;
                ++chars;
                char32_t hi = lo.cp;
                // A `-` just before the closing bracket is an ordinary member, so `[a-]` holds `a`
                // and `-`.
                if (j + 1 < component.size() && component[j] == '-' && component[j + 1] != ']') {
                    auto d = decode(component, j + 1);
                    hi = d.cp;
                    j += 1 + d.len;
                    chars += 2;
                }
                t.ranges.emplace_back(lo.cp, hi);
            }
            if (!closed) return std::unexpected(PatternError{open_pos, std::string(kInvalidRange)});
            // `j` counts bytes but `pos` counts characters, so the brackets and the `!` are added
            // by hand: `[!a-c]` has 3 consumed characters, plus 2 and 1, giving 6.
            pos += chars + 2 + (t.negated ? 1 : 0);
            i = j;
            out.tokens_.push_back(std::move(t));
        } else {
            auto d = decode(component, i);
            push_text(component.substr(i, d.len));
            i += d.len;
            ++pos;
        }
    }
    return out;
}

// Walks name and tokens together and, on a mismatch, goes back to the latest `*` only. Earlier
// ones need no retry, as the tokens between were matched as early as possible. For `a*b*c` and
// "abcbc", the first `c` uses up the tokens at byte 3; the second `*` then grows over "c" and "b",
// and the last `c` matches.
bool ComponentPattern::matches(std::string_view name) const {
    switch (kind_) {
    case Kind::Literal:
        return name == text_;
    case Kind::Recursive:
        return true;
    case Kind::Wildcard:
        break;
    }
    using Type = Token::Type;
    constexpr std::size_t npos = std::string_view::npos;
    std::size_t ti = 0, ni = 0;
    std::size_t star_ti = npos, star_ni = 0;
    while (ni < name.size()) {
        if (ti < tokens_.size()) {
            const Token& tok = tokens_[ti];
            if (tok.type == Type::AnySequence) {
                // The `*` starts out matching nothing; its token and the name position are
                // remembered for the retry.
                star_ti = ti++;
                star_ni = ni;
                continue;
            }
            std::size_t len = 0;
            if (match_one(tok, name, ni, len)) {
                ni += len;
                ++ti;
                continue;
            }
        }
        // Also reached when the tokens run out before the name does. With no `*` seen, nothing can
        // stretch to cover the rest.
        if (star_ti == npos) return false;
        // Let the last `*` swallow one more character and retry after it.
        star_ni += decode(name, star_ni).len;
        ni = star_ni;
        ti = star_ti + 1;
    }
    while (ti < tokens_.size() && tokens_[ti].type == Type::AnySequence) ++ti;
    // Tokens left over still need a character: `f*o` fails on "f" because `o` remains.
    return ti == tokens_.size();
}

std::string Pattern::base_path() const {
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < base.size(); ++k) {
        if (k > 0) out += '/';
        out += base[k];
    }
    return out;
}

// Once a component has a wildcard, all later ones go to `rest`, literal or not, so the order is
// kept. The first syntax error ends the parse.
std::expected<Pattern, PatternError> parse_pattern(std::string_view text) {
    Pattern out;
    out.absolute = !text.empty() && text.front() == '/';
    out.dirs_only = text.ends_with('/');
    std::size_t i = 0;
    std::size_t pos = 0;  // character position of text[i]
    bool in_rest = false;
    while (i <= text.size()) {
        std::size_t end = text.find('/', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view comp = text.substr(i, end - i);
        std::size_t chars = 0;
        // Error positions count characters: in `é/x**` the second component starts at 2, not at
        // byte 3, and the error lands on 3.
        for (std::size_t k = 0; k < comp.size(); k += decode(comp, k).len) ++chars;
        if (!comp.empty()) {
            if (!in_rest && !has_wildcard(comp)) {
                out.base.emplace_back(comp);
            } else {
                in_rest = true;
                auto parsed = ComponentPattern::parse(comp, pos);
                if (!parsed) return std::unexpected(parsed.error());
                out.rest.push_back(std::move(*parsed));
            }
        }
        // The slash counts even after an empty component, which is itself dropped: in `/tmp/p/[z`
        // the positions run 0, 1, 5, 7.
        pos += chars + 1;
        i = end + 1;
    }
    return out;
}

// Splits `dir` itself instead of going through parse_pattern(), which would read a `[` or `*` in a
// folder's name as a wildcard.
Pattern everything_under(std::string_view dir) {
    Pattern out;
    out.absolute = dir.starts_with('/');
    for (std::size_t i = 0; i <= dir.size();) {
        std::size_t end = std::min(dir.find('/', i), dir.size());
        if (end > i) out.base.emplace_back(dir.substr(i, end - i));
        i = end + 1;
    }
    // Both constants parse, so the results are used unchecked. The closing `*` is needed: in the
    // walker a final `**` yields folders only, the starting one included.
    out.rest.push_back(*ComponentPattern::parse("**", 0));
    out.rest.push_back(*ComponentPattern::parse("*", 0));
    return out;
}

}  // namespace orvik::glob
