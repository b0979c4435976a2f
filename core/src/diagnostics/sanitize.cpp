// The sanitiser: placeholder replacement, private key blocks, the secret scan, and the URL and e-mail word passes.
#include "diagnostics/sanitize.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "platform/env.hpp"
#include "util/ascii.hpp"
#include "util/replace.hpp"
#include "util/truncate.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::diagnostics {
namespace {

constexpr std::string_view kSecret = "<SECRET>";

// The names inside our own placeholders, which a later pass must leave alone.
constexpr std::array<std::string_view, 7> kPlaceholderNames = {"PROJECT", "HOME",  "TMP",   "ENV_VALUE",
                                                               "QUERY",   "EMAIL", "SECRET"};
// How far a rule looks for a name before its separator or for a value after a line break.
constexpr std::size_t kNameLimit = 128;
constexpr std::size_t kLookAhead = 256;
// How far from an AWS key id its secret key is looked for.
constexpr std::size_t kAwsWindow = 256;

bool is_alpha(char c) { return util::is_ascii_alpha(c); }
bool is_digit(char c) { return util::is_ascii_digit(c); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_token_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool is_name_char(char c) { return is_token_char(c) || c == '.'; }
bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return util::is_ascii_space(c); }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_base64_char(char c) { return is_alnum(c) || c == '/' || c == '+'; }

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    text = util::replace_occurrences(text, needle, with);
}

bool is_placeholder_name(std::string_view core) {
    return std::find(kPlaceholderNames.begin(), kPlaceholderNames.end(), core) != kPlaceholderNames.end();
}

// The length of the placeholder that starts at `at`, or 0.
std::size_t placeholder_at(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '<') return 0;
    for (auto name : kPlaceholderNames)
        if (text.substr(at + 1).starts_with(name) && at + 1 + name.size() < text.size() &&
            text[at + 1 + name.size()] == '>')
            return name.size() + 2;
    return 0;
}

// Every known secret becomes "<ENV_VALUE>" together with the rest of the token
// that holds it: a key that is the start of a longer token ("sk-e2e" in
// "sk-e2etoken...") would otherwise leave a tail that no longer looks like one.
void mask_known_secrets(std::string& text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        text = util::replace_occurrences(text, secret, "<ENV_VALUE>",
                                         {.grows = is_token_char,
                                          .grow_left = is_token_char(secret.front()),
                                          .grow_right = is_token_char(secret.back())});
    }
}

// From "-----BEGIN ... PRIVATE KEY...-----" (RSA, EC, OpenSSH, encrypted,
// a PGP key block) to the end of its "-----END ...-----" line, or of the text
// when the block was cut off.
void mask_private_key_blocks(std::string& text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    std::size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string::npos) {
        const std::size_t label = pos + kBegin.size();
        const std::size_t close = text.find("-----", label);
        if (close == std::string::npos) return;
        const std::string_view name = std::string_view(text).substr(label, close - label);
        const bool key_label = name.find("PRIVATE KEY") != std::string_view::npos &&
                               std::all_of(name.begin(), name.end(), [](char c) { return is_alnum(c) || c == ' '; });
        if (!key_label) {
            pos = label;
            continue;
        }
        std::size_t end = text.size();
        if (std::size_t footer = text.find(kEnd, close + 5); footer != std::string::npos) {
            std::size_t footer_close = text.find("-----", footer + kEnd.size());
            if (footer_close != std::string::npos) end = footer_close + 5;
        }
        text.replace(pos, end - pos, kSecret);
        pos += kSecret.size();
    }
}

// How much of what follows a name is its secret value.
enum class NameKind {
    None,
    Value,  // one value: a word, or a quoted string
    Line,   // a header value that may hold several words ("Authorization: Digest a=1, b=2")
};

bool ends_with_any(std::string_view segment, std::initializer_list<std::string_view> words) {
    for (auto word : words)
        if (segment.ends_with(word)) return true;
    return false;
}

// A name split at '_', '-', '.' and at changes of letter case
// ("AWS_SECRET_ACCESS_KEY", "clientSecret", "X-Api-Key", "PGPASSWORD") is a
// secret's name when a segment ends in one of the secret words, is "auth",
// or two segments read "api key", "access key" and the like. "author",
// "max_tokens", "tokenizer" and "oauth_callback" hold none.
NameKind classify_name(std::string_view name) {
    while (!name.empty() && (name.front() == '-' || name.front() == '.')) name.remove_prefix(1);
    if (name.empty() || name.size() > kNameLimit) return NameKind::None;
    // The shell's working directories, not passwords.
    if (name == "PWD" || name == "OLDPWD") return NameKind::None;
    char lower[kNameLimit];
    std::array<std::string_view, 32> segments;
    std::size_t count = 0, start = 0;
    auto close = [&](std::size_t end) {
        if (end > start && count < segments.size()) segments[count++] = std::string_view(lower + start, end - start);
    };
    std::size_t out = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_' || c == '-' || c == '.') {
            close(out);
            start = out;
            continue;
        }
        if (i > 0 && is_upper(c)) {
            const char prev = name[i - 1];
            const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
            if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) {
                close(out);
                start = out;
            }
        }
        lower[out++] = is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    close(out);

    // git's credential.helper names a program; "token.json: no such file" names a file.
    static constexpr std::array<std::string_view, 22> kNotSecret = {
        "helper", "json", "yaml", "yml", "toml", "txt", "ini", "cfg", "conf", "xml", "py",
        "js",     "ts",   "rs",   "go",  "rb",   "java", "c",  "cc",  "cpp",  "h",   "sh"};
    if (count > 1 && std::find(kNotSecret.begin(), kNotSecret.end(), segments[count - 1]) != kNotSecret.end())
        return NameKind::None;
    NameKind kind = NameKind::None;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view s = segments[i];
        if (s.ends_with("authorization") || s == "cookie") return NameKind::Line;
        // "OAuth" splits into "o" and "auth".
        const bool oauth = i > 0 && segments[i - 1] == "o";
        if ((s == "auth" && !oauth) ||
            ends_with_any(s, {"secret", "password", "passwd", "pwd", "passphrase", "token", "apikey", "accesskey",
                              "privatekey", "secretkey", "accountkey", "credential", "credentials"}))
            kind = NameKind::Value;
        if (i + 1 < count) {
            const std::string_view next = segments[i + 1];
            if ((next == "key" && (s == "api" || s == "access" || s == "private" || s == "secret" ||
                                   s == "account" || s == "encryption" || s == "signing" || s == "master")) ||
                (s == "access" && next == "signature"))
                kind = NameKind::Value;
        }
    }
    return kind;
}

bool looks_like_aws_key_id(std::string_view token) {
    if (token.size() < 20 || !(token.starts_with("AKIA") || token.starts_with("ASIA"))) return false;
    return std::all_of(token.begin() + 4, token.begin() + 20, [](char c) { return is_upper(c) || is_digit(c); });
}

// A run of letters, digits, '-' and '_' that is an access token by its prefix.
bool is_secret_token(std::string_view token) {
    auto after = [&](std::string_view prefix, std::size_t min_rest) {
        return token.starts_with(prefix) && token.size() >= prefix.size() + min_rest;
    };
    const std::string lower = util::ascii_lower(token.substr(0, 11));
    const std::string_view l = lower;
    // The model services' keys and GitHub's tokens, in any letter case.
    for (auto prefix : {"sk-", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"})
        if (l.starts_with(prefix)) return true;
    if (l.size() > 4 && l.starts_with("xox") && std::string_view("abprse").find(l[3]) != std::string_view::npos &&
        l[4] == '-')
        return true;
    if (l.starts_with("xapp-")) return true;
    // Stripe, GitLab, Google and npm, as their services write them.
    for (auto prefix : {"sk_live_", "sk_test_", "rk_live_", "rk_test_", "glpat-"})
        if (after(prefix, 1)) return true;
    if (after("AIza", 8)) return true;
    // npm_ and 36 letters or digits; npm's own variables (npm_config_cache,
    // npm_execpath) hold underscores or no digit.
    if (after("npm_", 8) && std::all_of(token.begin() + 4, token.end(), is_alnum) &&
        (token.size() >= 30 || std::any_of(token.begin() + 4, token.end(), is_digit)))
        return true;
    return looks_like_aws_key_id(token);
}

// A value that is only a scheme: the credentials are the next word ("token: Bearer abc").
bool is_auth_scheme(std::string_view word) {
    for (auto scheme : {"bearer", "basic", "token", "digest", "negotiate"})
        if (util::ascii_iequal(word, scheme)) return true;
    return false;
}

struct Range {
    std::size_t begin;
    std::size_t end;
};

// Commands whose short options carry a password: mysql's -pSECRET (attached
// only: "-p db" asks for one), mongo's and sshpass's -p, redis-cli's -a,
// sqlcmd's -P, curl's -u user:password and docker login's -p.
struct Client {
    std::string_view name;  // the command's base name, or its start when `prefix`
    bool prefix;
    char option;
    bool separate;            // the value may also be the next word
    bool after_colon;         // only the part after the first ':' is secret
    bool needs_login = false;  // only after a "login" subcommand
};
constexpr std::array<Client, 10> kClients = {{
    {"mysql", true, 'p', false, false},
    {"mariadb", true, 'p', false, false},
    {"mongo", true, 'p', true, false},
    {"sshpass", false, 'p', true, false},
    {"redis-cli", false, 'a', true, false},
    {"sqlcmd", false, 'P', true, false},
    {"curl", false, 'u', true, true},
    {"docker", false, 'p', true, false, true},
    {"podman", false, 'p', true, false, true},
    {"helm", false, 'p', true, false, true},
}};

const Client* client_named(std::string_view word) {
    while (!word.empty() && (is_quote(word.front()) || word.front() == '(')) word.remove_prefix(1);
    if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    for (const auto& client : kClients)
        if (client.prefix ? word.starts_with(client.name) : word == client.name) return &client;
    return nullptr;
}

// One left-to-right scan that collects the ranges of the text that are
// secrets; every rule that reads ahead consumes what it read, so the scan
// stays linear.
class SecretScan {
public:
    explicit SecretScan(std::string_view text) : t_(text), n_(text.size()) {}

    std::string run() {
        std::size_t i = 0;
        while (i < n_) i = step(i);
        return masked();
    }

private:
    std::size_t step(std::size_t i) {
        const char c = t_[i];
        if (c == '\n') {
            end_command();
            return i + 1;
        }
        if (i == 0 || is_space(t_[i - 1])) word_start(i);
        if (is_token_char(c) && (i == 0 || !is_token_char(t_[i - 1]))) return token(i);
        if (c == ':' && t_.substr(i + 1, 2) == "//") return url(i);
        if (c == '=' || c == ':') return pair(i);
        if (c == '>') return tag(i);
        return i + 1;
    }

    // A line break or a shell separator ends the command whose options are read.
    void end_command() {
        client_ = active_ = nullptr;
        awaiting_login_ = false;
    }

    void add(std::size_t begin, std::size_t end) {
        if (end > begin) ranges_.push_back({begin, end});
    }

    std::size_t line_end(std::size_t from) const {
        const std::size_t lf = t_.find_first_of("\r\n", from);
        return lf == std::string_view::npos ? n_ : lf;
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
    Range quoted(std::size_t q, bool escaped) const {
        const char quote = t_[escaped ? q + 1 : q];
        const std::size_t begin = q + (escaped ? 2 : 1);
        const std::size_t stop = line_end(begin);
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

    // The value that starts at `v` (after the separator and its blanks); an
    // empty range for none. Returns where the scan goes on.
    std::size_t value(std::size_t v, NameKind kind, char opener, std::size_t fallback) {
        if (v >= n_ || is_line_break(t_[v])) return next_line_value(v, fallback);
        if (t_[v] == '{' || t_[v] == '[' || t_[v] == '(') return fallback;
        Range r{};
        if (t_[v] == '\\' && v + 1 < n_ && is_quote(t_[v + 1])) {
            r = quoted(v, true);
        } else if (is_quote(t_[v])) {
            r = quoted(v, false);
        } else if (kind == NameKind::Line) {
            std::size_t end = v;
            const std::size_t stop = line_end(v);
            while (end < stop && t_[end] != opener &&
                   !(t_[end] == '\\' && end + 1 < stop && std::string_view("nr\"'").find(t_[end + 1]) != std::string_view::npos))
                ++end;
            r = {v, end};
        } else {
            r = {v, value_end(v)};
        }
        // Masked before (or by an earlier run of this sanitiser): left as it is.
        if (placeholder_at(t_, r.begin)) return std::max(fallback, r.begin + placeholder_at(t_, r.begin));
        add(r.begin, r.end);
        // The scan goes on after the value, so what the value starts or announces is handled here.
        if (r.begin > 0 && is_space(t_[r.begin - 1])) word_start(r.begin);
        const std::string_view word = t_.substr(r.begin, r.end - r.begin);
        if (is_auth_scheme(word)) bearer_value(r.end);
        if (looks_like_aws_key_id(word)) aws_secret_near(r.begin, r.end);
        // A value that ends in a name of its own ("token:password=" "x") hands on to that pair.
        if (word.ends_with(':') || word.ends_with('=')) return std::max(fallback, pair(r.end - 1));
        return std::max(fallback, r.end);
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
        add(v, value_end(v));
        return fallback;
    }

    // "name=value", "name: value", "name = value", "\"name\": \"value\"".
    std::size_t pair(std::size_t p) {
        const char sep = t_[p];
        // "==" and "::" separate nothing; ":=" assigns.
        if (p + 1 < n_ && t_[p + 1] == sep) return p + 2;
        if (p > 0 && t_[p - 1] == ':') return p + 1;
        const std::size_t after = sep == ':' && p + 1 < n_ && t_[p + 1] == '=' ? p + 2 : p + 1;
        std::size_t j = p;
        while (j > 0 && is_blank(t_[j - 1])) --j;
        if (j > 0 && is_quote(t_[j - 1])) {
            --j;
            if (j > 0 && t_[j - 1] == '\\') --j;
        }
        const std::size_t name_end = j;
        while (j > 0 && name_end - j <= kNameLimit && is_name_char(t_[j - 1])) --j;
        if (j == name_end || name_end - j > kNameLimit) return p + 1;
        // The last part of a path ("/run/secrets/token: permission denied").
        if (sep == ':' && j > 0 && (t_[j - 1] == '/' || t_[j - 1] == '\\')) return p + 1;
        const NameKind kind = classify_name(t_.substr(j, name_end - j));
        if (kind == NameKind::None) return p + 1;
        char opener = '\0';
        if (j > 0 && is_quote(t_[j - 1])) opener = t_[j - 1];
        std::size_t v = after;
        while (v < n_ && is_blank(t_[v])) ++v;
        return value(v, kind, opener, after);
    }

    // "<password>value</password>"
    std::size_t tag(std::size_t p) {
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

    // The user-info of a URL of any scheme ("postgres://user:pw@host").
    std::size_t url(std::size_t p) {
        std::size_t s = p;
        while (s > 0 && is_scheme_char(t_[s - 1])) --s;
        const std::size_t authority = p + 3;
        if (s == p) return authority;
        std::size_t end = authority;
        while (end < n_ && !is_space(t_[end]) && std::string_view("/?#\"'`<>\\").find(t_[end]) == std::string_view::npos)
            ++end;
        const std::size_t at = t_.substr(authority, end - authority).rfind('@');
        if (at == std::string_view::npos || at == 0 || placeholder_at(t_, authority)) return authority;
        add(authority, authority + at);
        return authority + at;
    }

    std::size_t token(std::size_t i) {
        std::size_t end = i;
        while (end < n_ && is_token_char(t_[end])) ++end;
        const std::string_view run = t_.substr(i, end - i);
        if (run.starts_with("eyJ")) {
            std::size_t dotted = end;
            while (dotted < n_ && (is_token_char(t_[dotted]) || t_[dotted] == '.')) ++dotted;
            while (dotted > end && t_[dotted - 1] == '.') --dotted;
            if (std::count(t_.begin() + i, t_.begin() + dotted, '.') >= 2) {
                add(i, dotted);
                return dotted;
            }
        }
        if (util::ascii_lower(run.substr(0, 6)) == "bearer") {
            add(i, end);
            if (run.size() == 6) bearer_value(end);
            return end;
        }
        if (is_secret_token(run)) {
            add(i, end);
            if (looks_like_aws_key_id(run)) aws_secret_near(i, end);
            return end;
        }
        if (run == "hooks" && t_.substr(end).starts_with(".slack.com/")) return webhook(end + 11);
        if ((run == "discord" || run == "discordapp") && t_.substr(end).starts_with(".com/api/webhooks/"))
            return webhook(end + 18);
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
        const std::size_t from = begin > kAwsWindow ? begin - kAwsWindow : 0;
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

    // Options: "--password X", "--client-secret X", and the password options
    // of the database and login clients.
    void word_start(std::size_t i) {
        std::size_t end = i;
        while (end < n_ && !is_space(t_[end])) ++end;
        const std::string_view word = t_.substr(i, end - i);
        if (word == "|" || word == "||" || word == "&&" || word == ";" || word == "&") {
            end_command();
            return;
        }
        if (awaiting_login_ && word == "login") {
            awaiting_login_ = false;
            active_ = client_;
            return;
        }
        if (word.size() < 2 || word[0] != '-') {
            if (const Client* client = client_named(word)) {
                client_ = client;
                active_ = client->needs_login ? nullptr : client;
                awaiting_login_ = client->needs_login;
            }
            if (word.ends_with(';')) end_command();
            return;
        }
        if (active_ && word[1] == active_->option) {
            if (word.size() > 2) {
                secret_word(i + 2, *active_);
            } else if (active_->separate) {
                next_word_value(end, active_);
            }
            return;
        }
        std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
        if (active_ && active_->after_colon && name == "user") {
            next_word_value(end, active_);
            return;
        }
        if (name.find('=') != std::string_view::npos || name.starts_with("no-")) return;
        if (!std::all_of(name.begin(), name.end(), is_name_char) || classify_name(name) == NameKind::None) return;
        // Options that name where the password comes from, not the password.
        for (auto source : {"-stdin", "-file", "-prompt", "_file", "_stdin"})
            if (name.ends_with(source)) return;
        next_word_value(end, nullptr);
    }

    void secret_word(std::size_t v, const Client& client) {
        if (placeholder_at(t_, v)) return;
        Range r = is_quote(t_[v]) ? quoted(v, false) : Range{v, value_end(v)};
        if (client.after_colon) {
            const std::size_t colon = t_.substr(r.begin, r.end - r.begin).find(':');
            if (colon == std::string_view::npos) return;
            r.begin += colon + 1;
        }
        if (!placeholder_at(t_, r.begin)) add(r.begin, r.end);
    }

    void next_word_value(std::size_t v, const Client* client) {
        while (v < n_ && is_blank(t_[v])) ++v;
        if (v >= n_ || is_line_break(t_[v]) || t_[v] == '-') return;
        if (client) {
            secret_word(v, *client);
            return;
        }
        static constexpr Client kPlain{"", false, '\0', true, false};
        secret_word(v, kPlain);
    }

    std::string masked() {
        if (ranges_.empty()) return std::string(t_);
        std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
        std::string out;
        out.reserve(n_);
        std::size_t cursor = 0;
        for (std::size_t k = 0; k < ranges_.size();) {
            const std::size_t begin = std::max(cursor, ranges_[k].begin);
            std::size_t end = ranges_[k].end;
            for (++k; k < ranges_.size() && ranges_[k].begin <= end; ++k) end = std::max(end, ranges_[k].end);
            if (end <= cursor) continue;
            out.append(t_.substr(cursor, begin - cursor));
            out += kSecret;
            cursor = end;
        }
        out.append(t_.substr(cursor));
        return out;
    }

    std::string_view t_;
    std::size_t n_;
    std::vector<Range> ranges_;
    const Client* client_ = nullptr;  // the command of this line that takes a password option
    const Client* active_ = nullptr;  // ... once its "login" came, where it needs one
    bool awaiting_login_ = false;
};

// The secret steps shared by both sanitisers, in their order.
std::string mask_secrets_in(std::string text, const std::vector<std::string>& secrets) {
    mask_known_secrets(text, secrets);
    mask_private_key_blocks(text);
    return SecretScan(text).run();
}

enum class Spacing { Flatten, Keep };

// Every word through the URL and e-mail word passes; the white space between
// words is either kept as it stands or becomes one space (none at either end).
std::string sanitize_words(std::string_view text, Spacing spacing) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0, word_start = std::string::npos, gap_start = 0;
    auto flush = [&](std::size_t end) {
        if (word_start == std::string::npos) return;
        if (spacing == Spacing::Keep)
            out.append(text.substr(gap_start, word_start - gap_start));
        else if (!out.empty())
            out += ' ';
        out += sanitize_email_word(sanitize_url_query_word(text.substr(word_start, end - word_start)));
        word_start = std::string::npos;
        gap_start = end;
    };
    while (pos < text.size()) {
        const auto step = util::decode_utf8(text, pos);
        if (util::is_white_space(step.code_point))
            flush(pos);
        else if (word_start == std::string::npos)
            word_start = pos;
        pos += step.length;
    }
    flush(text.size());
    if (spacing == Spacing::Keep) out.append(text.substr(gap_start));
    return out;
}

std::vector<std::string> sorted_longest_first(std::vector<std::string> values) {
    std::erase_if(values, [](const std::string& v) { return v.size() <= 3; });
    std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

}  // namespace

RedactionRoots RedactionRoots::for_context(const std::filesystem::path& cwd,
                                           const std::map<std::string, std::string>& env,
                                           const std::vector<std::string>& secrets) {
    RedactionRoots roots;
    roots.project_root = util::from_utf8_lossy(cwd.native());
    if (const char* home = std::getenv("HOME")) roots.home = util::from_utf8_lossy(home);
    std::vector<std::string> values;
    for (const auto& [name, value] : env) values.push_back(util::from_utf8_lossy(value));
    roots.env_values = sorted_longest_first(std::move(values));
    roots.secrets = known_secrets(secrets);
    return roots;
}

std::vector<std::string> known_secrets(const std::vector<std::string>& extra) {
    std::vector<std::string> secrets;
    for (const auto& [name, value] : platform::current_env())
        if (platform::is_secret_env_var(name)) secrets.push_back(util::from_utf8_lossy(value));
    for (const auto& secret : extra) secrets.push_back(util::from_utf8_lossy(secret));
    return sorted_longest_first(std::move(secrets));
}

std::string sanitize_text(std::string_view input, const RedactionRoots& roots) {
    // Secrets go first, while the text still has its lines: a header's value
    // ends with its line, and no folder step can split a key.
    std::string text = mask_secrets_in(util::from_utf8_lossy(input), roots.secrets);
    if (!roots.project_root.empty() && roots.project_root != ".") replace_all(text, roots.project_root, "<PROJECT>");
    if (roots.home && !roots.home->empty() && *roots.home != ".") replace_all(text, *roots.home, "<HOME>");
    replace_all(text, "/tmp", "<TMP>");
    for (const auto& value : roots.env_values) replace_all(text, value, "<ENV_VALUE>");
    return sanitize_words(text, Spacing::Flatten);
}

std::string redact_secrets(std::string_view input, const std::vector<std::string>& secrets) {
    return sanitize_words(mask_secrets_in(util::from_utf8_lossy(input), secrets), Spacing::Keep);
}

std::string truncate_with_marker(std::string_view text, std::size_t limit) {
    const std::string_view kept = util::truncate_chars(text, limit);
    if (kept.size() == text.size()) return std::string(text);
    return std::string(kept) + "<truncated>";
}

std::string sanitize_url_query_word(std::string_view word) {
    std::string out(word);
    std::size_t search = 0;
    std::size_t sep;
    while ((sep = out.find("://", search)) != std::string::npos) {
        std::size_t start = sep;
        while (start > 0 && is_scheme_char(out[start - 1])) --start;
        while (start < sep && !is_alpha(out[start])) ++start;
        search = sep + 3;
        if (start == sep) continue;
        const std::string scheme = util::ascii_lower(std::string_view(out).substr(start, sep - start));
        if (std::string_view(scheme).ends_with("http") || std::string_view(scheme).ends_with("https")) {
            if (std::size_t query = out.find('?', search); query != std::string::npos) {
                out.resize(query);
                out += "<QUERY>";
                return out;
            }
        }
    }
    return out;
}

std::string sanitize_email_word(std::string_view word) {
    if (word.find('@') != std::string_view::npos && word.find('.') != std::string_view::npos) return "<EMAIL>";
    return std::string(word);
}

std::string sanitize_secret_word(std::string_view word) { return mask_secrets_in(std::string(word), {}); }

}  // namespace orvik::diagnostics
