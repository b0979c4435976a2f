// The secret scan: name and value pairs, sibling fields, tags, URL user-info, connection strings, token
// formats and the secret-taking options of programs.
#include "sanitize/secret_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "sanitize/char_class.hpp"
#include "sanitize/placeholder.hpp"
#include "sanitize/program_table.hpp"
#include "sanitize/secret_names.hpp"
#include "util/ascii.hpp"

namespace orvik::sanitize::detail {
namespace {

using namespace std::string_view_literals;

// How far a rule looks for a value after a line break.
constexpr std::size_t kLookAhead = 256;
// How far from an AWS key id its secret key is looked for.
constexpr std::size_t kAwsWindow = 256;
// How far after a "name: DB_PASSWORD" field its "value" sibling may come.
constexpr std::size_t kSiblingWindow = 512;
// How far a quoted value is read by a rule the scan does not jump past.
constexpr std::size_t kUnconsumedLimit = 4096;

using Range = SecretSpan;

// The commands whose "NAME VALUE" operands set a setting, so a plain secret
// name there takes the next word ("npm config set _authToken X", "setenv PASSWORD X").
bool is_settings_command(std::string_view word) {
    if (word.size() < 3) return false;
    switch (word[0]) {
        case 'g': return same(word, "git");
        case 'n': return same(word, "npm");
        case 'y': return same(word, "yarn");
        case 'p': return same(word, "pnpm") || same(word, "poetry") || same(word, "pulumi");
        case 'a': return same(word, "aws");
        case 's': return same(word, "set") || same(word, "setx") || same(word, "setenv");
        case 'l': return same(word, "launchctl");
        case 'E': return same(word, "ENV");
        case 'd': return same(word, "dotnet");
        case 'u': return same(word, "user-secrets");
        case 'e': return same(word, "etcdctl");
        default: return false;
    }
}

// A name in the form of an identifier: name characters only, holding '_',
// '.', '-' or a change of case ("github.token", "aws_secret_access_key", "npmAuthToken").
// `plain`: set when the name is all name characters but in none of those forms.
bool is_identifier_form(std::string_view name, bool* plain) {
    bool form = false;
    for (std::size_t k = 0; k < name.size(); ++k) {
        const char c = name[k];
        if (!is_name_char(c)) return false;
        if (k > 0 && (c == '_' || c == '.' || c == '-' || (is_lower(name[k - 1]) && is_upper(c)))) form = true;
    }
    *plain = !form;
    return form;
}

bool is_sibling_name(std::string_view name) {
    return util::ascii_iequal(name, "name") || util::ascii_iequal(name, "key") || util::ascii_iequal(name, "keyname");
}

// One left-to-right scan that collects the ranges of the text that are
// secrets; every rule that reads ahead consumes what it read, and what a rule
// needs of the current line (its end, its start, its words) is found once
// per line, so the scan stays linear in the text's length.
class SecretScan {
public:
    SecretScan(std::string_view text, std::vector<SecretSpan>& out) : t_(text), n_(text.size()), ranges_(out) {}

    void run() {
        std::size_t i = 0;
        while (i < n_) i = step(i);
    }

private:
    std::size_t step(std::size_t i) {
        const char c = t_[i];
        if (c == '\n') {
            end_command();
            echo_arg_ = {};
            prev_word_ = {};
            return i + 1;
        }
        if (i == 0 || is_space(t_[i - 1])) word_start(i);
        if (is_token_char(c) && (i == 0 || !is_token_char(t_[i - 1]))) return token(i);
        if (c == ':' && i + 2 < n_ && t_[i + 1] == '/' && t_[i + 2] == '/') return url(i);
        if (c == '=' || c == ':') return pair(i);
        if (c == '>') return tag(i);
        return i + 1;
    }

    // A line break or a shell separator ends the command whose options are read.
    void end_command() {
        if (active_ && active_->operands == Operands::Last && operands_ == 1) add(last_operand_.begin, last_operand_.end);
        settings_command_ = false;
        basic_words_ = 0;
        program_ = active_ = nullptr;
        awaiting_sub_ = false;
        operands_ = 0;
        batch_ = false;
    }

    void add(std::size_t begin, std::size_t end) {
        if (end > begin) ranges_.push_back({begin, end});
    }

    // The end of the line holding `from`: found once per line, however often asked.
    std::size_t line_end(std::size_t from) {
        if (from < line_end_from_ && from <= line_end_ && line_end_from_ <= line_end_ &&
            !std::memchr(t_.data() + from, '\n', line_end_from_ - from) &&
            !std::memchr(t_.data() + from, '\r', line_end_from_ - from))
            line_end_from_ = from;
        if (from >= line_end_from_ && from <= line_end_) return line_end_;
        const std::size_t lf = t_.find_first_of("\r\n", from);
        line_end_from_ = from;
        line_end_ = lf == std::string_view::npos ? n_ : lf;
        return line_end_;
    }

    // The start of the line holding `at`; the bytes before it are read back only once.
    std::size_t line_start(std::size_t at) {
        if (at < line_known_to_) {
            // Asked about an earlier line (rare): read back from there.
            std::size_t s = at;
            while (s > 0 && !is_line_break(t_[s - 1])) --s;
            return s;
        }
        for (std::size_t k = at; k > line_known_to_; --k)
            if (is_line_break(t_[k - 1])) {
                line_start_ = k;
                break;
            }
        line_known_to_ = at;
        return line_start_;
    }

    // The end of an unquoted value: white space, quotes, the punctuation that
    // ends a pair in a list, or an escaped line break or quote of JSON text.
    std::size_t value_end(std::size_t v) const {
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
    Range quoted(std::size_t q, bool escaped, std::size_t limit = std::string_view::npos) {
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
    Range peek_value(std::size_t v) {
        if (v >= n_) return {v, v};
        if (t_[v] == '\\' && v + 1 < n_ && is_quote(t_[v + 1])) return quoted(v, true, kNameLimit);
        if (is_quote(t_[v])) return quoted(v, false, kNameLimit);
        return {v, value_end(v)};
    }

    // Past a line continuation ("\" at the end of a line) and the next line's indentation.
    std::size_t past_continuation(std::size_t v) const {
        if (v + 1 >= n_ || t_[v] != '\\') return v;
        std::size_t k = v + 1;
        if (t_[k] == '\r' && k + 1 < n_) ++k;
        if (t_[k] != '\n') return v;
        ++k;
        while (k < n_ && is_blank(t_[k])) ++k;
        return k;
    }

    // The end of a YAML block scalar's indicator at `v` ("|", ">-", "|+2", ">2-"), or 0.
    std::size_t block_indicator_end(std::size_t v) {
        if (v >= n_ || (t_[v] != '|' && t_[v] != '>')) return 0;
        std::size_t k = v + 1;
        for (int extra = 0; extra < 2 && k < n_ && (t_[k] == '-' || t_[k] == '+' || (t_[k] >= '1' && t_[k] <= '9'));
             ++extra)
            ++k;
        if (k < n_ && !is_space(t_[k]) && t_[k] != '#') return 0;
        return k;
    }

    // The value that starts at `v` (after the separator and its blanks); an
    // empty range for none. Returns where the scan goes on. `qualified`: the
    // name bounds or counts something, so a plain number is no secret.
    std::size_t value(std::size_t v, NameKind kind, char opener, std::size_t fallback, char sep,
                      bool qualified = false) {
        v = past_continuation(v);
        // YAML's anchors and tags come before the value ("password: &db !!str X").
        if (sep == ':')
            for (int k = 0; k < 2 && v < n_ && (t_[v] == '&' || t_[v] == '!'); ++k) {
                while (v < n_ && !is_space(t_[v])) ++v;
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
        if (t_.substr(v, 3) == "\"\"\"" || t_.substr(v, 3) == "'''") return triple_quoted(v, fallback);
        Range r{};
        if (t_[v] == '\\' && v + 1 < n_ && is_quote(t_[v + 1])) {
            r = quoted(v, true);
        } else if (is_quote(t_[v])) {
            r = quoted(v, false);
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
        // A scheme word stays and the credential after it goes; under a name
        // that only says which scheme ("auth_type: basic") the next line is no credential.
        if (is_auth_scheme(word)) {
            if (!qualified || (r.end < n_ && is_blank(t_[r.end]))) bearer_value(r.end);
            return std::max(fallback, r.end);
        }
        if (is_setting(word, kind, qualified) || is_count_or_prose(r)) return std::max(fallback, r.end);
        add(r.begin, r.end);
        // The scan goes on after the value, so what the value starts or announces is handled here.
        if (r.begin > 0 && is_space(t_[r.begin - 1])) word_start(r.begin);
        if (looks_like_aws_key_id(word)) aws_secret_near(r.begin, r.end);
        // A value that ends in a name of its own ("token:password=" "x") hands on to that pair.
        if (word.ends_with(':') || word.ends_with('=')) return std::max(fallback, pair(r.end - 1));
        return std::max(fallback, r.end);
    }

    // Values that are plainly settings under a secret's name, or say where the secret is kept.
    static bool is_setting(std::string_view word, NameKind kind, bool qualified) {
        if (is_harmless_word(word) || (qualified && is_number(word))) return true;
        if (kind == NameKind::Value && is_reference_or_placeholder(word)) return true;
        if (const std::size_t bracket = word.find_first_of("[<"); bracket != std::string_view::npos && bracket > 0 &&
                                                                  is_harmless_word(word.substr(0, bracket)))
            return true;  // "Optional[str]"
        return kind == NameKind::Value && looks_like_path(word);
    }

    // An unquoted number followed by its unit ("password:  16 bytes"), or a
    // secret's name followed by words ("passwd: password updated successfully").
    bool is_count_or_prose(Range r) {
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
    std::size_t braced(std::size_t v, std::size_t fallback) {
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
        return std::max(fallback, k);
    }

    // TOML's and Python's triple-quoted strings, over as many lines as they take.
    std::size_t triple_quoted(std::size_t v, std::size_t fallback) {
        const std::string_view quotes = t_.substr(v, 3);
        const std::size_t close = t_.find(quotes, v + 3);
        const std::size_t end = close == std::string_view::npos ? n_ : close;
        if (!placeholder_at(t_, v + 3)) add(v + 3, end);
        return std::max(fallback, close == std::string_view::npos ? n_ : close + 3);
    }

    // Past a leading scheme word ("Bearer ") of a header value in [v, end).
    std::size_t after_scheme(std::size_t v, std::size_t end) const {
        std::size_t word = v;
        while (word < end && is_token_char(t_[word])) ++word;
        if (word == v || word >= end || !is_blank(t_[word]) || !is_auth_scheme(t_.substr(v, word - v))) return v;
        while (word < end && is_blank(t_[word])) ++word;
        return word;
    }

    // The lines of a YAML block scalar under a secret's name: every following
    // line indented deeper than the name's own line.
    void block_scalar(std::size_t after) {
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
            if (next + deep < stop && deep <= indent) break;
            if (next >= n_) break;
            pos = stop;
            if (next + deep < stop) end = stop;
        }
        if (end > begin) add(begin, end);
    }

    // "password:" at the end of a line: the value is the next word, unless
    // that word is itself a key ("user:").
    std::size_t next_line_value(std::size_t v, std::size_t fallback) {
        const std::size_t limit = std::min(n_, v + kLookAhead);
        while (v < limit && is_space(t_[v])) ++v;
        if (v >= limit || placeholder_at(t_, v) || t_[v] == '-' || t_[v] == '#') return fallback;
        std::size_t word = v;
        while (word < n_ && !is_space(t_[word])) ++word;
        if (t_[word - 1] == ':' || t_.substr(v, word - v).find('=') != std::string_view::npos) return fallback;
        if (is_setting(t_.substr(v, value_end(v) - v), NameKind::Value, false)) return fallback;
        add(v, value_end(v));
        return fallback;
    }

    // A password prompt's echo ("Password for 'https://bob@host': X"): the
    // prompt's words come before on the same line. Each byte of a line is
    // read once however many pairs ask.
    bool is_prompt_line(std::size_t p) {
        const std::size_t start = line_start(p);
        if (start != prompt_line_) {
            prompt_line_ = start;
            prompt_read_to_ = start;
            prompt_found_ = false;
        }
        constexpr std::size_t kLongest = 15;  // "passphrase for "
        if (!prompt_found_ && p > prompt_read_to_) {
            const std::size_t from = std::max(start, prompt_read_to_ > kLongest ? prompt_read_to_ - kLongest : 0);
            const std::string lower = util::ascii_lower(t_.substr(from, p - from));
            prompt_found_ = lower.find("password for ") != std::string::npos ||
                            lower.find("passphrase for ") != std::string::npos;
            prompt_read_to_ = p;
        }
        return prompt_found_;
    }

    // "name=value", "name: value", "name = value", "\"name\": \"value\"",
    // "headers['X-Api-Key'] = v", "'password' => v", and a "value" field after
    // a sibling that names a secret ("- name: DB_PASSWORD" / "value: X").
    std::size_t pair(std::size_t p) {
        const char sep = t_[p];
        // "==" and "::" separate nothing; ":=" and "=>" assign.
        if (p + 1 < n_ && t_[p + 1] == sep) return p + 2;
        if (p > 0 && t_[p - 1] == ':') return p + 1;
        std::size_t after = p + 1;
        if (p + 1 < n_ && ((sep == ':' && t_[p + 1] == '=') || (sep == '=' && t_[p + 1] == '>'))) after = p + 2;
        std::size_t j = p;
        while (j > 0 && is_blank(t_[j - 1])) --j;
        // A subscript's key ("environ[\"OPENAI_KEY\"] =").
        if (j > 0 && t_[j - 1] == ']') --j;
        bool quoted_name = false;
        if (j > 0 && is_quote(t_[j - 1])) {
            --j;
            quoted_name = true;
            if (j > 0 && t_[j - 1] == '\\') --j;
        }
        const std::size_t name_end = j;
        while (j > 0 && name_end - j <= kNameLimit && is_name_char(t_[j - 1])) --j;
        if (name_end - j > kNameLimit) return p + 1;
        if (j == name_end) {
            if (sep == ':' && quoted_name && after < n_ && is_blank(t_[after]) && is_prompt_line(p)) {
                std::size_t v = after;
                while (v < n_ && is_blank(t_[v])) ++v;
                return value(v, NameKind::Value, '\0', after, sep);
            }
            return p + 1;
        }
        // The last part of a path ("/run/secrets/token: permission denied").
        if (sep == ':' && j > 0 && (t_[j - 1] == '/' || t_[j - 1] == '\\')) return p + 1;
        const std::string_view name = t_.substr(j, name_end - j);
        std::size_t v = after;
        while (v < n_ && is_blank(t_[v])) ++v;
        if (is_sibling_name(name)) {
            sibling(name, v);
            return p + 1;
        }
        bool qualified = false;
        NameKind kind = classify_name(name, &qualified);
        // A URL query's signature ("&sig=", "?signature=").
        if (kind == NameKind::None && j > 0 && (t_[j - 1] == '&' || t_[j - 1] == '?') &&
            (util::ascii_iequal(name, "sig") || util::ascii_iequal(name, "signature")))
            kind = NameKind::Value;
        if (kind == NameKind::None && p < sibling_until_ && util::ascii_iequal(name, "value")) {
            sibling_until_ = 0;
            kind = NameKind::Value;
        }
        if (kind == NameKind::None) {
            if (sep == ':' && quoted_name && after < n_ && is_blank(t_[after]) && is_prompt_line(p))
                return value(v, NameKind::Value, '\0', after, sep);
            return p + 1;
        }
        // "PASS: test_x" is a test runner's verdict; "pass:X" (openssl) a password.
        if (sep == ':' && after < n_ && is_space(t_[after]) && (same(name, "PASS") || same(name, "Pass")))
            return p + 1;
        char opener = '\0';
        if (j > 0 && is_quote(t_[j - 1])) opener = t_[j - 1];
        return value(v, kind, opener, after, sep, qualified);
    }

    // A "name" or "key" field: when its value names a secret ("DB_PASSWORD",
    // "/prod/db/password", "db.password") or the field is Azure's "keyName",
    // the "value" field or element content that follows soon is the secret.
    void sibling(std::string_view field, std::size_t v) {
        sibling_until_ = 0;
        const Range r = peek_value(v);
        std::string_view named = t_.substr(r.begin, r.end - r.begin);
        if (const std::size_t slash = named.rfind('/'); slash != std::string_view::npos) named.remove_prefix(slash + 1);
        if (util::ascii_iequal(field, "keyname") || classify_name(named) != NameKind::None)
            sibling_until_ = r.end + kSiblingWindow;
    }

    // "<password>value</password>", and "<entry key=\"db.password\">value</entry>".
    std::size_t tag(std::size_t p) {
        if (p < sibling_until_ && p > 0 && is_quote(t_[p - 1])) {
            const std::size_t close = t_.substr(0, sibling_until_).find('<', p + 1);
            if (close != std::string_view::npos && close <= sibling_until_ && t_.substr(close, 2) == "</") {
                sibling_until_ = 0;
                if (!placeholder_at(t_, p + 1)) add(p + 1, close);
                return close;
            }
        }
        std::size_t j = p;
        while (j > 0 && p - j <= kNameLimit && is_name_char(t_[j - 1])) --j;
        if (j == p || j == 0 || t_[j - 1] != '<') return p + 1;
        const std::string_view name = t_.substr(j, p - j);
        if (is_placeholder_name(name) || classify_name(name) == NameKind::None) return p + 1;
        const std::size_t close = t_.find('<', p + 1);
        if (close == std::string_view::npos || t_.substr(close, 2) != "</") return p + 1;
        add(p + 1, close);
        return close;
    }

    // The user-info of a URL of any scheme ("postgres://user:pw@host"), also
    // when the password holds '/', '?' or '#'.
    std::size_t url(std::size_t p) {
        std::size_t s = p;
        while (s > 0 && is_scheme_char(t_[s - 1])) --s;
        const std::size_t authority = p + 3;
        if (s == p) return authority;
        if (authority >= url_word_end_) {
            url_word_end_ = authority;
            while (url_word_end_ < n_ && !is_space(t_[url_word_end_]) &&
                   std::string_view("\"'`<>\\").find(t_[url_word_end_]) == std::string_view::npos)
                ++url_word_end_;
        }
        const std::string_view word = t_.substr(authority, url_word_end_ - authority);
        const std::size_t stop = std::min(word.find_first_of("/?#"), word.size());
        std::size_t at = word.substr(0, stop).rfind('@');
        if (at == std::string_view::npos) {
            // "user:pa#ss@host": a colon before the stop, an '@' soon after it.
            const std::size_t colon = word.substr(0, stop).find(':');
            if (stop == word.size() || colon == std::string_view::npos) return authority;
            const std::string_view port = word.substr(colon + 1, stop - colon - 1);
            if (std::all_of(port.begin(), port.end(), is_digit)) return authority;
            at = word.substr(stop, kLookAhead).find('@');
            if (at == std::string_view::npos) return authority;
            at += stop;
        }
        if (at == 0 || placeholder_at(t_, authority)) return authority;
        add(authority, authority + at);
        return authority + at;
    }

    std::size_t token(std::size_t i) {
        std::size_t end = i;
        while (end < n_ && is_token_char(t_[end])) ++end;
        const std::string_view run(t_.data() + i, end - i);
        if (run[0] == 'e' && run.starts_with("eyJ")) {
            std::size_t dotted = end;
            while (dotted < n_ && (is_token_char(t_[dotted]) || t_[dotted] == '.')) ++dotted;
            while (dotted > end && t_[dotted - 1] == '.') --dotted;
            if (std::count(t_.begin() + i, t_.begin() + dotted, '.') >= 2) {
                add(i, dotted);
                return dotted;
            }
        }
        // The scheme word stays; the credential after it goes.
        if (run.size() == 6 && util::ascii_iequal(run, "bearer")) {
            bearer_value(end);
            return end;
        }
        // Tokens that hold dots: Google's OAuth access tokens ("ya29."),
        // SendGrid's keys ("SG.x.y") and Doppler's ("dp.st.env.x").
        const bool doppler = same(run, "dp") && (t_.substr(end).starts_with(".st.") || t_.substr(end).starts_with(".pt.") ||
                                                 t_.substr(end).starts_with(".ct.") || t_.substr(end).starts_with(".sa."));
        if ((same(run, "ya29") || same(run, "SG") || doppler) && end < n_ && t_[end] == '.') {
            std::size_t dotted = end;
            while (dotted < n_ && (is_token_char(t_[dotted]) || t_[dotted] == '.')) ++dotted;
            while (dotted > end && t_[dotted - 1] == '.') --dotted;
            if (dotted - end >= 20) {
                add(i, dotted);
                return dotted;
            }
        }
        // Atlassian's API tokens end in "=" and a checksum.
        if (run.starts_with("ATATT") && run.size() >= 40) {
            std::size_t e = end;
            while (e < n_ && (is_token_char(t_[e]) || t_[e] == '=')) ++e;
            add(i, e);
            return e;
        }
        // Google's refresh tokens ("1//0" and more).
        if (same(run, "1") && t_.substr(end, 3) == "//0") {
            std::size_t e = end + 2;
            while (e < n_ && is_token_char(t_[e])) ++e;
            if (e - end >= 22) {
                add(i, e);
                return e;
            }
        }
        // Telegram's bot tokens ("/bot123456789:AAE...", "123456789:AAE...").
        if (end < n_ && t_[end] == ':') {
            const std::size_t digits = run.starts_with("bot") ? 3 : 0;
            if (run.size() >= digits + 8 && run.size() <= digits + 12 &&
                std::all_of(run.begin() + static_cast<std::ptrdiff_t>(digits), run.end(), is_digit)) {
                std::size_t e = end + 1;
                while (e < n_ && is_token_char(t_[e])) ++e;
                if (e - end - 1 >= 30 && (digits || t_.substr(end + 1, 2) == "AA")) {
                    add(i + digits, e);
                    return e;
                }
            }
        }
        if (is_secret_token(run)) {
            add(i, end);
            if (looks_like_aws_key_id(run)) aws_secret_near(i, end);
            return end;
        }
        // A token glued to a name ("MY_TOKEN_ghp_..."); Mailgun's "key-" counts only at a word's start.
        if (run.size() > 16)
            for (std::size_t k = 1; k + 16 <= run.size(); ++k)
                if ((run[k - 1] == '_' || run[k - 1] == '-') && !run.substr(k).starts_with("key-") &&
                    is_secret_token(run.substr(k))) {
                    add(i + k, end);
                    return end;
                }
        if (same(run, "hooks") && t_.substr(end).starts_with(".slack.com/")) return webhook(end + 11);
        if ((same(run, "discord") || same(run, "discordapp")) && t_.substr(end).starts_with(".com/api/webhooks/"))
            return webhook(end + 18);
        if (same(run, "jdbc") && t_.substr(end).starts_with(":oracle:")) return oracle_url(end + 8);
        return end;
    }

    // "jdbc:oracle:thin:user/password@host": the password between '/' and '@'.
    std::size_t oracle_url(std::size_t from) {
        std::size_t k = from;
        while (k < n_ && is_alnum(t_[k])) ++k;
        if (k >= n_ || t_[k] != ':') return from;
        return user_pass_at(k + 1);
    }

    // "user/password@db" at `w`: the password is masked; returns where the scan goes on.
    std::size_t user_pass_at(std::size_t w) {
        std::size_t slash = w;
        while (slash < n_ && is_name_char(t_[slash])) ++slash;
        if (slash == w || slash >= n_ || t_[slash] != '/') return w;
        std::size_t end = slash + 1;
        while (end < n_ && !is_space(t_[end]) && !is_quote(t_[end]) && t_[end] != '@') ++end;
        if (end == slash + 1 || t_[slash + 1] == '/' || placeholder_at(t_, slash + 1)) return w;
        add(slash + 1, end);
        return end;
    }

    // The word after "Bearer", even on the next line.
    void bearer_value(std::size_t v) {
        const std::size_t limit = std::min(n_, v + kLookAhead);
        while (v < limit && is_space(t_[v])) ++v;
        std::size_t end = v;
        while (end < n_ && !is_space(t_[end])) ++end;
        while (v < end && !is_token_char(t_[v])) ++v;
        while (end > v && !is_token_char(t_[end - 1])) --end;
        if (v < end && !is_placeholder_name(t_.substr(v, end - v))) add(v, end);
    }

    // A 40-character secret access key near its key id ("AKIA... wJalr...").
    void aws_secret_near(std::size_t begin, std::size_t end) {
        const std::size_t from = std::max(begin > kAwsWindow ? begin - kAwsWindow : 0, aws_searched_to_);
        const std::size_t to = std::min(n_, end + kAwsWindow);
        for (std::size_t k = from; k < to;) {
            if (!is_base64_char(t_[k])) {
                ++k;
                continue;
            }
            std::size_t e = k;
            while (e < n_ && is_base64_char(t_[e])) ++e;
            if (e - k == 40) add(k, e);
            k = e;
        }
        aws_searched_to_ = std::max(aws_searched_to_, to);
    }

    // A webhook address: everything of its path after the first segment
    // ("hooks.slack.com/services/<SECRET>").
    std::size_t webhook(std::size_t path) {
        std::size_t end = path;
        while (end < n_ && !is_space(t_[end]) && std::string_view("\"'`<>)?#").find(t_[end]) == std::string_view::npos)
            ++end;
        const std::size_t slash = t_.substr(path, end - path).find('/');
        if (slash == std::string_view::npos) return end;
        if (!placeholder_at(t_, path + slash + 1)) add(path + slash + 1, end);
        return end;
    }

    // A .pgpass line: "host:port:database:user:password", also as the text of a quoted string.
    void pgpass_line(std::size_t i, std::size_t end) {
        while (end > i && (is_quote(t_[end - 1]) || t_[end - 1] == '}' || t_[end - 1] == ']' || t_[end - 1] == ',')) --end;
        if (const std::size_t quote = t_.substr(i, end - i).find_last_of("\"'"); quote != std::string_view::npos)
            i += quote + 1;
        if (i >= end) return;
        std::array<std::size_t, 5> colons{};
        std::size_t count = 0;
        for (std::size_t k = i; k < end; ++k)
            if (t_[k] == ':' && (k == i || t_[k - 1] != '\\')) {
                if (count == 4) return;
                colons[count++] = k;
            }
        if (count != 4 || colons[0] == i) return;
        const std::string_view port = t_.substr(colons[0] + 1, colons[1] - colons[0] - 1);
        if (!(port == "*" || (!port.empty() && std::all_of(port.begin(), port.end(), is_digit)))) return;
        if (!placeholder_at(t_, colons[3] + 1)) add(colons[3] + 1, end);
    }

    // "NAME VALUE": a name in identifier form, or any secret name in a
    // settings command, followed by its value as the next word.
    void space_form(Range previous, std::size_t i, std::size_t end) {
        if (previous.end == 0 || previous.end >= i) return;
        std::string_view name = t_.substr(previous.begin, previous.end - previous.begin);
        while (!name.empty() && is_quote(name.front())) name.remove_prefix(1);
        while (!name.empty() && is_quote(name.back())) name.remove_suffix(1);
        if (name.empty() || name.size() > kNameLimit || name.front() == '-') return;
        bool plain = false;
        bool identifier = is_identifier_form(name, &plain);
        if (!identifier && !plain) {
            // npm's "//registry/:_authToken": the name after the last "/:"; in
            // a settings command also "db:password" and "/app/db/password".
            std::size_t k = name.size();
            if (settings_command_)
                while (k > 1 && name[k - 1] != ':' && name[k - 1] != '/') --k;
            else
                while (k > 1 && !(name[k - 1] == ':' && name[k - 2] == '/')) --k;
            if (k <= 1) return;
            name.remove_prefix(k);
            if (name.empty() || (!is_identifier_form(name, &plain) && !plain)) return;
            identifier = true;
        }
        if (!identifier && !(settings_command_ && plain)) return;
        // A name that bounds or counts ("'max_token_length' [-Wunused]") is followed by no secret.
        bool qualified = false;
        if (classify_name(name, &qualified) == NameKind::None || qualified) return;
        const std::string_view word = t_.substr(i, end - i);
        const std::size_t first = !word.empty() && is_quote(word[0]) ? 1 : 0;
        if (first >= word.size() || !(is_alnum(word[first]) || word[first] == '_') || placeholder_at(t_, i)) return;
        const Range r = is_quote(word[0]) ? quoted(i, false, kUnconsumedLimit) : Range{i, value_end(i)};
        const std::string_view value = t_.substr(r.begin, r.end - r.begin);
        // A quoted phrase after a directive's name is a label ('auth_basic "Restricted Area"').
        if (value.empty() || is_prose_word(value) || is_setting(value, NameKind::Value, false) ||
            value.find('=') != std::string_view::npos || (is_quote(word[0]) && value.find(' ') != std::string_view::npos))
            return;
        add(r.begin, r.end);
    }

    // Options, the words of settings commands, and the programs that take a secret.
    void word_start(std::size_t i) {
        std::size_t end = i;
        while (end < n_ && !is_space(t_[end])) ++end;
        const std::string_view word(t_.data() + i, end - i);
        const Range previous = prev_word_;
        prev_word_ = {i, end};
        if (word.size() <= 2 && !word.empty() && (word[0] == '|' || word[0] == '&' || word[0] == ';') &&
            (same(word, "|") || same(word, "||") || same(word, "&&") || same(word, ";") || same(word, "&"))) {
            end_command();
            prev_word_ = {};
            return;
        }
        if (word.size() >= 9 && std::memchr(word.data(), ':', word.size()) &&
            std::count(word.begin(), word.end(), ':') >= 4)
            pgpass_line(i, end);
        if (previous.end > 0 && (is_alnum(word[0]) || word[0] == '_' || is_quote(word[0])))
            space_form(previous, i, end);
        if (awaiting_sub_ && same(word, program_->needs)) {
            awaiting_sub_ = false;
            active_ = program_;
            return;
        }
        if (active_ && program_option(i, word)) return;
        if (word.size() < 2 || word[0] != '-') {
            const std::string_view command = command_name(word);
            if (is_settings_command(command)) settings_command_ = true;
            if (const Program* program = program_named(command)) {
                program_ = program;
                active_ = program->needs.empty() ? program : nullptr;
                awaiting_sub_ = !program->needs.empty();
                operands_ = 0;
                batch_ = no_file_ = false;
            } else if (active_) {
                operand(i, word);
            } else if ((same(word, "password") || same(word, "passwd")) && netrc_line(i)) {
                next_word_value(end, nullptr);
            } else {
                plain_word(previous, i, word);
            }
            if (word.ends_with(';')) end_command();
            return;
        }
        if (active_ && active_->operands == Operands::Htpasswd && word[1] != '-' &&
            word.find('b') != std::string_view::npos) {
            batch_ = true;
            no_file_ = word.find('n') != std::string_view::npos;
            return;
        }
        std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
        // "--body X" and "--value X" of a command that named a secret ("gh secret set N", "--name DbPassword").
        if (word[1] == '-' && (name.starts_with("body") || name.starts_with("value") || name.starts_with("secret-value")) &&
            names_a_secret_before(i)) {
            const std::size_t eq = name.find('=');
            const std::string_view base = name.substr(0, eq);
            if (same(base, "body") || same(base, "value") || same(base, "secret-value")) {
                if (eq == std::string_view::npos)
                    next_word_value(end, nullptr);
                else
                    secret_word(i + 2 + eq + 1, kPlainOption);
                return;
            }
        }
        if (name.find('=') != std::string_view::npos || name.starts_with("no-")) return;
        if (!std::all_of(name.begin(), name.end(), is_name_char) || classify_name(name) == NameKind::None) return;
        // Options that name where the password comes from, not the password.
        for (auto source : {"-stdin"sv, "-file"sv, "-prompt"sv, "_file"sv, "_stdin"sv})
            if (name.ends_with(source)) return;
        next_word_value(end, nullptr);
    }

    // An option of the active program that takes a secret; true when `word` is one.
    bool program_option(std::size_t i, std::string_view word) {
        for (const auto& option : active_->options) {
            if (option.flag.empty() || !word.starts_with(option.flag)) continue;
            if (word.size() == option.flag.size()) {
                if (!option.separate) return false;
                next_word_value(i + word.size(), &option);
                return true;
            }
            if (!option.attached) continue;
            // "--user=X" for a long option; "-pX" and "/p:X" glued.
            std::size_t v = i + option.flag.size();
            if (option.flag.starts_with("--")) {
                if (t_[v] != '=') continue;
                ++v;
            }
            secret_word(v, option);
            return true;
        }
        return false;
    }

    // An operand of the active program.
    void operand(std::size_t i, std::string_view word) {
        switch (active_->operands) {
            case Operands::Htpasswd:
                if (batch_ && ++operands_ == (no_file_ ? 2u : 3u) && !placeholder_at(t_, i)) add(i, value_end(i));
                break;
            case Operands::UserPassAt:
                user_pass_at(is_quote(word[0]) ? i + 1 : i);
                break;
            case Operands::FirstOperand:
                if (++operands_ == 1) secret_word(i, kPlainOption);
                break;
            case Operands::Nth:
                if (++operands_ == active_->nth) secret_word(i, kPlainOption);
                break;
            case Operands::Last:
                if (++operands_ == 1) last_operand_ = {i, value_end(i)};
                if (operands_ == 2) secret_word(i, kPlainOption);
                break;
            case Operands::None:
                break;
        }
    }

    // The "password X" of .netrc files: the line, or the few before it, name
    // a machine or a login, or the line holds just the two words.
    bool netrc_line(std::size_t i) {
        const std::size_t start = line_start(i);
        const std::size_t from = i > kLookAhead ? i - kLookAhead : 0;
        // The text before `i` is searched once: only what came since the last call.
        constexpr std::size_t kLongest = 8;  // "machine "
        const std::size_t search = std::max(from, netrc_searched_to_ > kLongest ? netrc_searched_to_ - kLongest : 0);
        const std::string_view near = t_.substr(search, i > search ? i - search : 0);
        for (auto keyword : {"machine "sv, "login "sv, "default "sv, "poll "sv})
            for (std::size_t at = near.find(keyword); at != std::string_view::npos; at = near.find(keyword, at + 1))
                netrc_keyword_end_ = std::max(netrc_keyword_end_, search + at + keyword.size());
        netrc_searched_to_ = std::max(netrc_searched_to_, i);
        if (netrc_keyword_end_ > from && netrc_keyword_end_ <= i) return true;
        // Two words: this one starts the line's text and one more ends it.
        if (!util::trim_ascii_space(t_.substr(start, i - start)).empty()) return false;
        std::size_t k = i;
        while (k < n_ && !is_space(t_[k])) ++k;
        while (k < n_ && is_blank(t_[k])) ++k;
        if (k >= n_ || is_line_break(t_[k])) return false;
        while (k < n_ && !is_space(t_[k])) ++k;
        while (k < n_ && is_blank(t_[k])) ++k;
        return k >= n_ || is_line_break(t_[k]);
    }

    void secret_word(std::size_t v, const Option& option) {
        if (v >= n_ || placeholder_at(t_, v)) return;
        Range r = is_quote(t_[v]) ? quoted(v, false, kUnconsumedLimit) : Range{v, value_end(v)};
        if (option.after != '\0' && !is_quote(t_[v])) {
            // "bob,password" and "bob:pa;ss": the word to its white space.
            while (r.end < n_ && !is_space(t_[r.end]) && !is_quote(t_[r.end]) && t_[r.end] != '\\') ++r.end;
        }
        if (option.after != '\0') {
            const std::size_t sep = t_.substr(r.begin, r.end - r.begin).find(option.after);
            if (sep == std::string_view::npos) return;
            r.begin += sep + 1;
        }
        if (!placeholder_at(t_, r.begin)) add(r.begin, r.end);
    }

    void next_word_value(std::size_t v, const Option* option) {
        while (v < n_ && is_blank(t_[v])) ++v;
        v = past_continuation(v);
        if (v >= n_ || is_line_break(t_[v]) || t_[v] == '-') return;
        secret_word(v, option ? *option : kPlainOption);
    }

    // Whether a word of this command before `i` names a secret ("gh secret
    // set N", "--name DbPassword", "/app/db/password"): read back only when an
    // option that may take its value comes, within the line and kLookAhead bytes.
    bool names_a_secret_before(std::size_t i) {
        const std::size_t start = std::max(line_start(i), i > kLookAhead ? i - kLookAhead : 0);
        for (std::size_t k = start; k < i;) {
            while (k < i && is_space(t_[k])) ++k;
            std::size_t e = k;
            while (e < i && !is_space(t_[e])) ++e;
            std::string_view named = t_.substr(k, e - k);
            k = e;
            if (named.empty() || named[0] == '-') continue;
            if (same(named, "secret") || same(named, "secrets") || same(named, "user-secrets")) return true;
            while (!named.empty() && (is_quote(named.back()) || named.back() == ',')) named.remove_suffix(1);
            while (!named.empty() && is_quote(named.front())) named.remove_prefix(1);
            if (const std::size_t cut = named.find_last_of("/:"); cut != std::string_view::npos) named.remove_prefix(cut + 1);
            bool qualified = false;
            if (!named.empty() && classify_name(named, &qualified) != NameKind::None && !qualified) return true;
        }
        return false;
    }

    // Words outside any program's options: what says the command names a
    // secret, the argument of an echo that chpasswd reads, postfix's
    // sasl_passwd lines and the router forms ("password 0 X", "snmp-server community X").
    void plain_word(Range previous, std::size_t i, std::string_view word) {
        std::string_view before = t_.substr(previous.begin, previous.end - previous.begin);
        while (!before.empty() && is_quote(before.front())) before.remove_prefix(1);
        // poetry's "config http-basic.REPO USER PASSWORD".
        if (basic_words_ > 0 && --basic_words_ == 0) {
            secret_word(i, kPlainOption);
            return;
        }
        if (settings_command_ && word.starts_with("http-basic.")) basic_words_ = 2;
        if (const std::size_t at = echo_arg_.end > echo_arg_.begin ? word.find("chpasswd") : std::string_view::npos;
            at != std::string_view::npos && (at == 0 || !is_name_char(word[at - 1]))) {
            secret_word(echo_arg_.begin, Option{"", false, true, ':'});
            return;
        }
        if (before.empty()) return;
        // "[smtp.example.com]:587 user:password"
        if (before.back() != ']' && before.find("]:") != std::string_view::npos &&
            before.find('[') != std::string_view::npos && word.find(':') != std::string_view::npos &&
            word.find("://") == std::string_view::npos)
            secret_word(i, Option{"", false, true, ':'});
        // The word before, without what a log line glues to it ("\"msg\":\"echo").
        const std::string_view lead = command_name(before);
        if (lead.empty()) return;
        // Most words follow none of the few words these forms start with.
        switch (lead[0]) {
            case 'e':
            case 'p':
                if (same(lead, "echo") || same(lead, "printf")) echo_arg_ = {i, i + word.size()};
                [[fallthrough]];
            case 's':
                if (word.size() == 1 && std::string_view("0578").find(word[0]) != std::string_view::npos &&
                    (same(lead, "password") || same(lead, "secret")))
                    next_word_value(i + 1, nullptr);
                if (same(word, "community") && same(lead, "snmp-server")) next_word_value(i + word.size(), nullptr);
                break;
            default:
                break;
        }
    }

    static constexpr Option kPlainOption{"", false, true};

    std::string_view t_;
    std::size_t n_;
    std::vector<SecretSpan>& ranges_;
    const Program* program_ = nullptr;  // the command of this line that takes a secret option
    const Program* active_ = nullptr;   // ... once its subcommand came, where it needs one
    bool awaiting_sub_ = false;
    std::size_t operands_ = 0;       // operands of the active program so far
    bool batch_ = false;             // htpasswd -b: the password is an operand
    bool no_file_ = false;           // htpasswd -n: ... the second one
    Range last_operand_{};           // the one operand so far of a program whose last operand is secret
    Range echo_arg_{};               // the word an echo of this line printed
    int basic_words_ = 0;            // words to the password of poetry's http-basic
    bool settings_command_ = false;  // the line is a settings command (git config, setenv)
    Range prev_word_{};              // the word before the current one on this line
    std::size_t sibling_until_ = 0;  // a "value" field before this offset is a secret
    std::size_t line_end_from_ = std::string_view::npos, line_end_ = 0;  // none known yet
    std::size_t line_start_ = 0, line_known_to_ = 0;
    std::size_t url_word_end_ = 0;
    std::size_t aws_searched_to_ = 0;
    std::size_t netrc_searched_to_ = 0, netrc_keyword_end_ = 0;
    std::size_t prompt_line_ = std::string_view::npos, prompt_read_to_ = 0;
    bool prompt_found_ = false;
};

}  // namespace

void scan_secret_spans(std::string_view text, std::vector<SecretSpan>& out) { SecretScan(text, out).run(); }

std::optional<std::string> mask_spans(std::string_view text, std::vector<SecretSpan> spans) {
    if (spans.empty()) return std::nullopt;
    std::sort(spans.begin(), spans.end(), [](const SecretSpan& a, const SecretSpan& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size() + spans.size() * kSecret.size());
    std::size_t cursor = 0;
    for (std::size_t k = 0; k < spans.size();) {
        const std::size_t begin = std::max(cursor, spans[k].begin);
        std::size_t end = spans[k].end;
        for (++k; k < spans.size() && spans[k].begin <= end; ++k) end = std::max(end, spans[k].end);
        if (end <= cursor) continue;
        out.append(text.substr(cursor, begin - cursor));
        out += kSecret;
        cursor = end;
    }
    out.append(text.substr(cursor));
    return out;
}

}  // namespace orvik::sanitize::detail
