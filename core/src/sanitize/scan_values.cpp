// The scan's value readers: unquoted words, quoted strings, YAML's block scalars, TOML's and Python's
// triple quotes, ODBC braces, and what under a secret's name is a setting rather than a secret.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "sanitize/char_class.hpp"
#include "sanitize/placeholder.hpp"
#include "sanitize/secret_scanner.hpp"
#include "util/ascii.hpp"

namespace orvik::sanitize::detail {

// The end of an unquoted value: white space, quotes, the punctuation that
// ends a pair in a list, or an escaped line break or quote of JSON text.
std::size_t SecretScan::value_end(std::size_t v) const {
    while (v < n_) {
        const char c = t_[v];
        if (is_space(c) || std::string_view("\"'`&,;)}]<>").find(c) != std::string_view::npos) break;
        if (c == '\\' && v + 1 < n_ && std::string_view("nrt\"'\\").find(t_[v + 1]) != std::string_view::npos)
            break;
        ++v;
    }
    return v;
}

// A quoted value from its opening quote at `q` (or "\"" of JSON inside a
// string) to the closing one on the same line; unclosed, to the line's end.
// `limit`: how far a caller that does not consume the value may read.
Range SecretScan::quoted(std::size_t q, bool escaped, std::size_t limit) {
    const char quote = t_[escaped ? q + 1 : q];
    const std::size_t begin = q + (escaped ? 2 : 1);
    const std::size_t stop = std::min(line_end(begin), limit == std::string_view::npos ? n_ : begin + limit);
    for (std::size_t v = begin; v < stop; ++v) {
        if (escaped) {
            if (t_[v] == '\\' && v + 1 < stop && t_[v + 1] == quote) return {begin, v};
        } else if (t_[v] == '\\' && quote == '"') {
            ++v;
        } else if (t_[v] == quote) {
            return {begin, v};
        }
    }
    return {begin, stop};
}

// The value's text at `v` as a word or a quoted string, without judging it.
Range SecretScan::peek_value(std::size_t v) {
    if (v >= n_) return {v, v};
    if (t_[v] == '\\' && v + 1 < n_ && is_quote(t_[v + 1])) return quoted(v, true, kNameLimit);
    if (is_quote(t_[v])) return quoted(v, false, kNameLimit);
    return {v, value_end(v)};
}

// Past a line continuation ("\" at the end of a line) and the next line's indentation.
std::size_t SecretScan::past_continuation(std::size_t v) const {
    if (v + 1 >= n_ || t_[v] != '\\') return v;
    std::size_t k = v + 1;
    if (t_[k] == '\r' && k + 1 < n_) ++k;
    if (t_[k] != '\n') return v;
    ++k;
    while (k < n_ && is_blank(t_[k])) ++k;
    return k;
}

// The end of a YAML block scalar's indicator at `v` ("|", ">-", "|+2", ">2-"), or 0.
std::size_t SecretScan::block_indicator_end(std::size_t v) {
    if (v >= n_ || (t_[v] != '|' && t_[v] != '>')) return 0;
    std::size_t k = v + 1;
    for (int extra = 0; extra < 2 && k < n_ && (t_[k] == '-' || t_[k] == '+' || (t_[k] >= '1' && t_[k] <= '9'));
         ++extra)
        ++k;
    // It ends its line, or the JSON string that holds the line ("password: |\"").
    if (k < n_ && !is_space(t_[k]) && t_[k] != '#' && t_[k] != '"' && t_[k] != '\\') return 0;
    return k;
}

// The value that starts at `v` (after the separator and its blanks); an
// empty range for none. Returns where the scan goes on. `qualified`: the
// name bounds or counts something, so a plain number is no secret.
std::size_t SecretScan::value(std::size_t v, NameKind kind, char opener, std::size_t fallback, char sep,
                  bool qualified) {
    v = past_continuation(v);
    // YAML's anchors and tags come before the value ("password: &db !!str X").
    // An anchor's or tag's name is name characters ("&db", "!!str", "!vault"), unlike Rust's "&str)".
    if (sep == ':')
        for (int k = 0; k < 2 && v < n_ && (t_[v] == '&' || t_[v] == '!'); ++k) {
            std::size_t e = v + 1;
            while (e < n_ && (is_name_char(t_[e]) || t_[e] == '!')) ++e;
            if (e < n_ && !is_space(t_[e])) break;
            // CloudFormation's references name a resource, not a value ("!Ref DbPassword").
            const std::string_view tag = t_.substr(v, e - v);
            if (same(tag, "!Ref") || same(tag, "!GetAtt") || same(tag, "!ImportValue")) return fallback;
            v = e;
            while (v < n_ && is_blank(t_[v])) ++v;
        }
    if (v >= n_ || is_line_break(t_[v])) return next_line_value(v, fallback);
    if (const std::size_t indicator = block_indicator_end(v)) {
        block_scalar(indicator);
        return std::max(fallback, indicator);
    }
    if (t_[v] == '{' && sep == '=') return braced(v, fallback);
    if (t_[v] == '{' || t_[v] == '[' || t_[v] == '(') {
        // Terraform's outputs: the secret is the "value" member of the object under the name.
        if (t_[v] == '{') sibling_until_ = v + kSiblingWindow;
        return fallback;
    }
    // A string's prefix ("f\"Bearer {token}\"", "b'X'", "rb\"X\""): the string is the value.
    for (std::size_t k = v; k < v + 2 && k + 1 < n_ && is_string_prefix(t_[k]); ++k)
        if (is_quote(t_[k + 1]) || (t_[k + 1] == '\\' && k + 2 < n_ && is_quote(t_[k + 2]))) {
            v = k + 1;
            break;
        }
    if (t_.substr(v, 3) == "\"\"\"" || t_.substr(v, 3) == "'''") return triple_quoted(v, fallback);
    // A command's output assigned ("TOKEN=`gh auth token`"), as "$(…)" is: the command names the secret.
    if (t_[v] == '`' && sep == '=') return fallback;
    Range r{};
    // A quote that never closes runs to the line's end: a harmless value there
    // must not hide what the rest of the line says.
    bool unclosed = false;
    if (t_[v] == '\\' && v + 1 < n_ && is_quote(t_[v + 1])) {
        r = quoted(v, true);
        unclosed = r.end >= n_ || t_[r.end] != '\\';
        if (kind == NameKind::Line) r.begin = after_scheme(r.begin, r.end);
    } else if (is_quote(t_[v])) {
        r = quoted(v, false);
        unclosed = r.end >= n_ || t_[r.end] != t_[v];
        if (kind == NameKind::Line) r.begin = after_scheme(r.begin, r.end);
    } else if (kind == NameKind::Line) {
        // The scheme word stays readable; its credentials go.
        const std::size_t stop = line_end(v);
        v = after_scheme(v, stop);
        std::size_t end = v;
        while (end < stop && t_[end] != opener &&
               !(t_[end] == '\\' && end + 1 < stop && std::string_view("nr\"'").find(t_[end + 1]) != std::string_view::npos))
            ++end;
        r = {v, end};
    } else {
        r = {v, value_end(v)};
    }
    // Masked before (or by an earlier run of this sanitiser): left as it is.
    if (placeholder_at(t_, r.begin)) return std::max(fallback, r.begin + placeholder_at(t_, r.begin));
    const std::string_view word = t_.substr(r.begin, r.end - r.begin);
    // The punctuation left before a placeholder (":<SECRET>") is no secret of its own.
    if (r.begin + 1 < n_ && !is_alnum(t_[r.begin]) && placeholder_at(t_, r.begin + 1)) return std::max(fallback, r.end);
    // A scheme word stays and the credential after it goes; under a name
    // that only says which scheme ("auth_type: basic") the next line is no credential.
    if (is_auth_scheme(word)) {
        if (!qualified || (r.end < n_ && is_blank(t_[r.end]))) bearer_value(r.end);
        return std::max(fallback, r.end);
    }
    if (const std::size_t d = reference_default(word)) {
        add(r.begin + d, r.end - (word.ends_with('}') ? 1 : 0));
        return std::max(fallback, r.end);
    }
    const bool quoted_value = is_quote(t_[r.begin > 0 ? r.begin - 1 : 0]);
    // A command's result assigned ("$password = ConvertTo-SecureString -String X"): the command is read on.
    if (!quoted_value && is_cmdlet_name(word)) {
        word_start(r.begin);
        return std::max(fallback, r.end);
    }
    // Minified code's one-letter variable in an object ("const{token:e,refreshToken:t}=n").
    const bool minified = !quoted_value && word.size() == 1 && is_alpha(word[0]) && r.end < n_ &&
                          (t_[r.end] == ',' || t_[r.end] == '}');
    if (minified || is_setting(word, kind, qualified) || is_count_or_prose(r) ||
        // Prose goes on after a word of prose, not after a coined one ("X-Auth-Token: Qx7v9 via proxy").
        (sep == ':' && !quoted_value && !is_coined_word(word) && reads_as_prose(t_.substr(r.end, kLookAhead))) ||
        (sep == ':' && !quoted_value && r.end < n_ && is_blank(t_[r.end]) && is_prose_word(word)) ||
        (!quoted_value && is_code_variable(pair_name_, word, r.end < n_ ? t_[r.end] : '\0',
                                            r.begin > 0 && is_blank(t_[r.begin - 1])))) {
        // A URL, a path or words are no secret by the name, but may hold one by
        // its form (a webhook's path, "/AIza...", "$p xoxc-..."): the scan reads them.
        // So is a word a blank sets apart from its name ("NAME= ldapsearch -w X",
        // "x.PWD:\tldapsearch -w X"): it may be the program of a command.
        const bool read_on = word.find_first_of("/ \t") != std::string_view::npos ||
                             (r.begin > 0 && is_blank(t_[r.begin - 1]));
        return std::max(fallback, unclosed || read_on ? r.begin : r.end);
    }
    add(r.begin, r.end);
    // The scan goes on after the value, so what the value starts or announces is handled here.
    if (r.begin > 0 && is_space(t_[r.begin - 1])) word_start(r.begin);
    if (looks_like_aws_key_id(word)) aws_secret_near(r.begin, r.end);
    // A value that ends in a name of its own ("token:password=" "x") hands on to that pair.
    if (word.ends_with(':') || word.ends_with('=')) return std::max(fallback, pair(r.end - 1));
    // An unclosed quote's value runs to the line's end: what it holds is read too.
    return std::max(fallback, unclosed ? r.begin : r.end);
}

// Values that are plainly settings under a secret's name, or say where the secret is kept.
bool SecretScan::is_setting(std::string_view word, NameKind kind, bool qualified) {
    if (is_harmless_word(word) || (qualified && (is_number(word) || is_timestamp(word)))) return true;
    // A kind of secret under a name that says which kind ("authType": "apiKey").
    if (qualified && classify_name(word) != NameKind::None) return true;
    // A reference type ("password: &str").
    if (word.size() > 1 && word[0] == '&' && is_harmless_word(word.substr(1))) return true;
    // After a header's scheme, too, a variable or an interpolated placeholder is a reference ("Bearer {token}").
    if ((kind == NameKind::Value || (!word.empty() && (word[0] == '$' || word[0] == '{'))) &&
        is_reference_or_placeholder(word))
        return true;
    if (const std::size_t bracket = word.find_first_of("[<(?"); bracket != std::string_view::npos && bracket > 0 &&
                                                              is_harmless_word(word.substr(0, bracket)))
        return true;  // "Optional[str]"
    return kind == NameKind::Value && looks_like_path(word);
}

// An unquoted number followed by its unit ("password:  16 bytes"), or a
// secret's name followed by words ("passwd: password updated successfully").
bool SecretScan::is_count_or_prose(Range r) {
    if (r.end >= n_ || !is_blank(t_[r.end]) || (r.begin > 0 && is_quote(t_[r.begin - 1]))) return false;
    std::size_t next = r.end;
    while (next < n_ && is_blank(t_[next])) ++next;
    std::size_t next_end = next;
    while (next_end < n_ && !is_space(t_[next_end])) ++next_end;
    const std::string_view word = t_.substr(r.begin, r.end - r.begin);
    const std::string_view after = t_.substr(next, next_end - next);
    if (is_number(word)) return is_size_unit(after);
    return !after.empty() && is_lower(after[0]) &&
           (same(word, "password") || same(word, "passwd") || same(word, "token") || same(word, "secret"));
}

// ODBC's braced value ("PWD={p;w}"): to the closing brace, "}}" standing for one.
std::size_t SecretScan::braced(std::size_t v, std::size_t fallback) {
    const std::size_t stop = line_end(v);
    std::size_t k = v + 1;
    while (k < stop) {
        if (t_[k] == '}') {
            if (k + 1 < stop && t_[k + 1] == '}') {
                k += 2;
                continue;
            }
            break;
        }
        ++k;
    }
    if (!placeholder_at(t_, v + 1)) add(v + 1, k);
    // Unclosed, the value runs to the line's end: what it holds is read too.
    return std::max(fallback, k == stop ? v + 1 : k);
}

// TOML's and Python's triple-quoted strings, over as many lines as they take.
std::size_t SecretScan::triple_quoted(std::size_t v, std::size_t fallback) {
    const std::string_view quotes = t_.substr(v, 3);
    const std::size_t close = t_.find(quotes, v + 3);
    const std::size_t end = close == std::string_view::npos ? n_ : close;
    if (!placeholder_at(t_, v + 3)) add(v + 3, end);
    return std::max(fallback, close == std::string_view::npos ? n_ : close + 3);
}

// Past a leading scheme word ("Bearer ") of a header value in [v, end).
std::size_t SecretScan::after_scheme(std::size_t v, std::size_t end) const {
    std::size_t word = v;
    while (word < end && is_token_char(t_[word])) ++word;
    if (word == v || word >= end || !is_blank(t_[word]) || !is_auth_scheme(t_.substr(v, word - v))) return v;
    while (word < end && is_blank(t_[word])) ++word;
    return word;
}

namespace {

// A line that starts a mapping's entry, a list item or a comment ("key: x", "- x", "# x").
bool reads_as_yaml_entry(std::string_view line) {
    if (line.starts_with('-') || line.starts_with('#')) return true;
    const auto colon = line.find(':');
    return colon != std::string_view::npos && (colon + 1 == line.size() || is_space(line[colon + 1]));
}

}  // namespace

// The lines of a YAML block scalar under a secret's name: every following
// line indented deeper than the name's own line.
void SecretScan::block_scalar(std::size_t after) {
    const std::size_t start = line_start(after);
    std::size_t indent = 0;
    while (start + indent < n_ && is_blank(t_[start + indent])) ++indent;
    std::size_t pos = line_end(after);
    const std::size_t begin = pos;
    std::size_t end = pos;
    while (pos < n_) {
        std::size_t next = pos;
        if (t_[next] == '\r') ++next;
        if (next < n_ && t_[next] == '\n') ++next;
        std::size_t deep = 0;
        while (next + deep < n_ && is_blank(t_[next + deep])) ++deep;
        const std::size_t stop = line_end(next);
        // A first line no deeper than the name's (a tab in the indentation
        // breaks the count) is still the value unless it reads as the next entry.
        if (next + deep < stop && deep <= indent && deep > 0 && end == begin &&
            !reads_as_yaml_entry(t_.substr(next + deep, stop - next - deep)))
            indent = deep - 1;
        if (next + deep < stop && deep <= indent) break;
        if (next >= n_) break;
        pos = stop;
        if (next + deep < stop) end = stop;
    }
    if (end > begin) add(begin, end);
}

// "password:" at the end of a line: the value is the next word, unless
// that word is itself a key ("user:").
// The end of the indented lines that hold `v` below the name's line, at most kSiblingWindow on.
std::size_t SecretScan::nested_block_end(std::size_t v) const {
    auto indent_at = [&](std::size_t line) {
        std::size_t k = line;
        while (k < n_ && is_blank(t_[k])) ++k;
        return k - line;
    };
    const std::size_t line = t_.rfind('\n', v);
    // Lines escaped in a JSON string ("\\n"): their indentation is not told apart.
    if (line == std::string_view::npos || line == 0 || indent_at(line + 1) != v - line - 1)
        return std::min(n_, v + kSiblingWindow);
    const std::size_t name_line = t_.rfind('\n', line - 1);
    const std::size_t name_indent = indent_at(name_line == std::string_view::npos ? 0 : name_line + 1);
    const std::size_t limit = std::min(n_, v + kSiblingWindow);
    std::size_t at = line + 1;
    while (at < limit && indent_at(at) > name_indent) {
        const std::size_t lf = t_.find('\n', at);
        if (lf == std::string_view::npos) return limit;
        at = lf + 1;
    }
    return std::min(at, limit);
}

std::size_t SecretScan::next_line_value(std::size_t v, std::size_t fallback) {
    const std::size_t limit = std::min(n_, v + kLookAhead);
    while (v < limit && is_space(t_[v])) ++v;
    if (v >= limit || placeholder_at(t_, v) || t_[v] == '-' || t_[v] == '#') return fallback;
    std::size_t word = v;
    while (word < n_ && !is_space(t_[word])) ++word;
    // A map under the name ("DB_PASSWORD:\n  value: X\n  description: …" of GitLab's variables): its "value" member.
    if (t_[word - 1] == ':') {
        sibling_until_ = nested_block_end(v);
        return fallback;
    }
    if (t_.substr(v, word - v).find('=') != std::string_view::npos) return fallback;
    if (is_setting(t_.substr(v, value_end(v) - v), NameKind::Value, false)) return fallback;
    add(v, value_end(v));
    return fallback;
}

// What a value under a secret's name is when it is no literal: the default
// of a variable's reference and a program's own variable.
// A date or a time ("2024-06-01T00:00:00Z"): under a name that says when, a setting.
bool is_timestamp(std::string_view word) {
    return word.size() >= 8 && is_digit(word[0]) && std::count(word.begin(), word.end(), '-') >= 2 &&
           std::all_of(word.begin(), word.end(), [](char c) { return is_digit(c) || std::string_view("-:.TZ+").find(c) != std::string_view::npos; });
}

bool is_resource_name_field(std::string_view text, std::size_t b) {
    if (b == 0 || text[b - 1] != ':') return false;
    std::size_t w = b - 1;
    while (w > 0 && !is_space(text[w - 1]) && !is_quote(text[w - 1])) --w;
    return text.substr(w, 4) == "arn:";
}

std::size_t reference_default(std::string_view word) {
    if (!word.starts_with("${")) return 0;
    std::size_t k = 2;
    while (k < word.size() && (is_alnum(word[k]) || word[k] == '_')) ++k;
    if (k == 2 || k >= word.size()) return 0;
    if (word[k] == ':') ++k;
    else if (word[k] != '-' && word[k] != '=') return 0;
    if (k < word.size() && std::string_view("-=?+").find(word[k]) != std::string_view::npos) ++k;
    if (k >= word.size() || word[k] == '$' || word[k] == '}') return 0;
    return k;
}

bool is_code_variable(std::string_view name, std::string_view value, char after, bool spaced) {
    if (value.empty() || !(is_alpha(value[0]) || value[0] == '_') ||
        !std::all_of(value.begin(), value.end(), [](char c) { return is_alnum(c) || c == '_'; }))
        return false;
    const bool code = after == ';' || after == ',' || after == ')' || after == '}';
    const std::size_t dot = name.rfind('.');
    if (value == name.substr(dot == std::string_view::npos ? 0 : dot + 1)) return code || dot != std::string_view::npos;
    // An object's member set from a variable ("user.password = hashed"): code's spacing, an
    // object's name in small letters, and a value of words without a digit.
    const std::string_view object = dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
    if (spaced && !object.empty() && is_lower(value[0]) && std::none_of(value.begin(), value.end(), is_digit) &&
        std::all_of(object.begin(), object.end(), [](char c) { return is_lower(c) || c == '_' || c == '@'; }))
        return true;
    bool segments = value.find('_') != std::string_view::npos;
    for (std::size_t k = 1; k < value.size() && !segments; ++k) segments = is_lower(value[k - 1]) && is_upper(value[k]);
    return code && segments && classify_name(value) != NameKind::None;
}

}  // namespace orvik::sanitize::detail
