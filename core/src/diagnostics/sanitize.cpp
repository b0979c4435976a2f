// The sanitiser: placeholder replacement, private key blocks, the secret scan, and the URL and e-mail word passes.
#include "diagnostics/sanitize.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "diagnostics/rule_set.hpp"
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
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_base64_char(char c) { return is_alnum(c) || c == '/' || c == '+'; }

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    if (text.find(needle) == std::string::npos) return;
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

// A key block's label: capitals, digits and spaces holding "KEY" ("RSA PRIVATE
// KEY", "PGP PRIVATE KEY BLOCK", "SSH2 ENCRYPTED PRIVATE KEY"), but no public key.
bool is_secret_key_label(std::string_view label) {
    return label.find("KEY") != std::string_view::npos && label.find("PUBLIC") == std::string_view::npos &&
           std::all_of(label.begin(), label.end(), [](char c) { return is_upper(c) || is_digit(c) || c == ' '; });
}

// From "-----BEGIN <label>-----" (PEM) or "---- BEGIN <label> ----" (SSH2) to
// the end of its END line, or of the text when the block was cut off.
void mask_private_key_blocks(std::string& text) {
    std::size_t pos = 0;
    while ((pos = text.find("BEGIN ", pos)) != std::string::npos) {
        const std::string_view before = std::string_view(text).substr(0, pos);
        const bool pem = before.ends_with("-----");
        const bool ssh2 = !pem && before.ends_with("---- ");
        const std::size_t label = pos + 6;
        if (!pem && !ssh2) {
            pos = label;
            continue;
        }
        const std::string_view dashes = pem ? "-----" : " ----";
        const std::size_t close = text.find(dashes, label);
        if (close == std::string::npos || !is_secret_key_label(std::string_view(text).substr(label, close - label))) {
            pos = label;
            continue;
        }
        const std::size_t start = pos - 5;
        std::size_t end = text.size();
        if (std::size_t footer = text.find(pem ? "-----END " : "---- END ", close + 5); footer != std::string::npos) {
            std::size_t footer_close = text.find(pem ? "-----" : "----", footer + 9);
            if (footer_close != std::string::npos) end = footer_close + (pem ? 5 : 4);
        }
        text.replace(start, end - start, kSecret);
        pos = start + kSecret.size();
    }
    // PuTTY key files: the private lines and their MAC; the public half stays.
    pos = 0;
    while ((pos = text.find("Private-Lines:", pos)) != std::string::npos) {
        std::size_t end = text.size();
        if (std::size_t mac = text.find("Private-MAC:", pos); mac != std::string::npos) {
            end = text.find_first_of("\r\n", mac);
            if (end == std::string::npos) end = text.size();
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
NameKind classify_name(std::string_view name, bool* qualified = nullptr) {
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
    // A name that says what it counts or bounds ("password_min_length",
    // "token_type"): its numbers are settings, not secrets.
    static constexpr std::array<std::string_view, 32> kQualifiers = {
        "length", "len",     "count",   "min",       "max",      "size",       "limit",    "ttl",
        "timeout", "type",   "required", "scanning", "expiry",   "expires",    "expiration", "lifetime",
        "age",    "interval", "retries", "attempts", "bits",     "num",        "number",   "index",
        "version", "rounds", "iterations", "duration", "seconds", "secs",      "port",     "enabled"};
    if (qualified) {
        *qualified = false;
        for (std::size_t i = 0; i < count; ++i)
            if (std::find(kQualifiers.begin(), kQualifiers.end(), segments[i]) != kQualifiers.end()) *qualified = true;
    }
    NameKind kind = NameKind::None;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view s = segments[i];
        if (s.ends_with("authorization") || s == "cookie") return NameKind::Line;
        // "OAuth" splits into "o" and "auth".
        const bool oauth = i > 0 && segments[i - 1] == "o";
        if ((s == "auth" && !oauth) || s == "pass" || s == "pw" || s == "pin" ||
            ends_with_any(s, {"secret", "password", "passwd", "pwd", "passphrase", "token", "apikey", "accesskey",
                              "privatekey", "secretkey", "accountkey", "credential", "credentials", "storepass",
                              "keypass"}))
            kind = NameKind::Value;
        if (i + 1 < count) {
            const std::string_view next = segments[i + 1];
            if ((next == "key" && (s == "api" || s == "access" || s == "private" || s == "secret" ||
                                   s == "account" || s == "encryption" || s == "signing" || s == "master")) ||
                (s == "access" && next == "signature") || (s == "key" && next == "data"))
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
    // Every prefix below starts with one of these letters (in either case).
    if (token.size() < 4 || std::string_view("sSgGxXrRnNaAhHdDpP").find(token[0]) == std::string_view::npos)
        return false;
    char lower[11];
    const std::size_t prefix = std::min<std::size_t>(token.size(), sizeof lower);
    for (std::size_t k = 0; k < prefix; ++k) lower[k] = is_upper(token[k]) ? static_cast<char>(token[k] - 'A' + 'a') : token[k];
    const std::string_view l(lower, prefix);
    // The model services' keys and GitHub's tokens, in any letter case.
    for (auto prefix : {"sk-", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"})
        if (l.starts_with(prefix)) return true;
    if (l.size() > 4 && l.starts_with("xox") && std::string_view("abcprse").find(l[3]) != std::string_view::npos &&
        l[4] == '-')
        return true;
    if (l.starts_with("xapp-")) return true;
    // Stripe, GitLab, Google and npm, as their services write them.
    for (auto prefix : {"sk_live_", "sk_test_", "rk_live_", "rk_test_", "glpat-"})
        if (after(prefix, 1)) return true;
    if (after("AIza", 8)) return true;
    // Hugging Face, Google OAuth clients, DigitalOcean, PyPI and age.
    if (after("hf_", 30) && std::all_of(token.begin() + 3, token.end(), is_alnum)) return true;
    for (auto prefix : {"GOCSPX-", "dop_v1_", "doo_v1_", "dor_v1_", "AGE-SECRET-KEY-1"})
        if (after(prefix, 8)) return true;
    if (after("pypi-AgE", 16)) return true;
    // npm_ and 36 letters or digits; npm's own variables (npm_config_cache,
    // npm_execpath) hold underscores or no digit.
    if (after("npm_", 8) && std::all_of(token.begin() + 4, token.end(), is_alnum) &&
        (token.size() >= 30 || std::any_of(token.begin() + 4, token.end(), is_digit)))
        return true;
    return looks_like_aws_key_id(token);
}

// Values that are plainly settings whatever their name: booleans and the small
// words of enumerations ("token_type=refresh", "secret_scanning: enabled").
bool is_harmless_word(std::string_view word) {
    static constexpr std::array<std::string_view, 34> kWords = {
        "true",     "false",    "yes",       "no",        "on",        "off",      "null",     "nil",
        "none",     "enabled",  "disabled",  "enable",    "disable",   "required", "optional", "refresh",
        "access",   "id",       "bearer",    "basic",     "digest",    "oauth",    "oauth2",   "jwt",
        "opaque",   "offline",  "online",    "auto",      "default",   "unset",    "empty",    "redacted",
        "masked",   "hidden"};
    for (auto known : kWords)
        if (util::ascii_iequal(word, known)) return true;
    return false;
}

bool is_number(std::string_view word) {
    if (word.starts_with('-') || word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || word.size() > 20) return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return is_digit(c) || c == '.'; }) && is_digit(word[0]);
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

// The (program, option) pairs whose value is a password: mysql's -pSECRET
// (attached only: "-p db" asks for one), the -p of mongo, sshpass and the
// login subcommands, redis-cli's -a, sqlcmd's -P, ldapsearch's -w, curl's -u
// user:password and smbclient's -U user%password. Long options ("--password",
// "-storepass") are found by their names.
struct Client {
    std::string_view name;  // the command's base name, or its start when `prefix`
    bool prefix;
    char option;
    bool separate;             // the value may also be the next word
    char after = '\0';         // only the part after this character is secret
    bool needs_login = false;  // only after a "login" subcommand
};
constexpr std::array<Client, 18> kClients = {{
    {"mysql", true, 'p', false},
    {"mariadb", true, 'p', false},
    {"mongo", true, 'p', true},
    {"sshpass", false, 'p', true},
    {"redis-cli", false, 'a', true},
    {"sqlcmd", false, 'P', true},
    {"ldapsearch", false, 'w', true},
    {"ldapmodify", false, 'w', true},
    {"ldapadd", false, 'w', true},
    {"ldapdelete", false, 'w', true},
    {"ldapwhoami", false, 'w', true},
    {"curl", false, 'u', true, ':'},
    {"smbclient", false, 'U', true, '%'},
    {"docker", false, 'p', true, '\0', true},
    {"podman", false, 'p', true, '\0', true},
    {"helm", false, 'p', true, '\0', true},
    {"az", false, 'p', true, '\0', true},
    {"htpasswd", false, '\0', false},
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
    // `found`: ranges other rules found already (the rule table's findings).
    SecretScan(std::string_view text, const std::vector<SecretSpan>& found) : t_(text), n_(text.size()) {
        for (const auto& span : found) add(span.begin, span.end);
    }

    // The masked text, or nothing when the text holds no secret.
    std::optional<std::string> run() {
        std::size_t i = 0;
        while (i < n_) i = step(i);
        if (ranges_.empty()) return std::nullopt;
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
        operands_ = 0;
        batch_ = false;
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
    // empty range for none. Returns where the scan goes on. `qualified`: the
    // name bounds or counts something, so a plain number is no secret.
    std::size_t value(std::size_t v, NameKind kind, char opener, std::size_t fallback, bool qualified = false) {
        if (v >= n_ || is_line_break(t_[v])) return next_line_value(v, fallback);
        if (t_[v] == '{' || t_[v] == '[' || t_[v] == '(') return fallback;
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
        if (is_block_scalar(word)) {
            block_scalar(r.end);
            return std::max(fallback, r.end);
        }
        // A scheme word stays and the credential after it goes; under a name
        // that only says which scheme ("auth_type: basic") the next line is no credential.
        if (is_auth_scheme(word)) {
            if (!qualified || (r.end < n_ && is_blank(t_[r.end]))) bearer_value(r.end);
            return std::max(fallback, r.end);
        }
        if (is_harmless_word(word) || (qualified && is_number(word))) return std::max(fallback, r.end);
        add(r.begin, r.end);
        // The scan goes on after the value, so what the value starts or announces is handled here.
        if (r.begin > 0 && is_space(t_[r.begin - 1])) word_start(r.begin);
        if (looks_like_aws_key_id(word)) aws_secret_near(r.begin, r.end);
        // A value that ends in a name of its own ("token:password=" "x") hands on to that pair.
        if (word.ends_with(':') || word.ends_with('=')) return std::max(fallback, pair(r.end - 1));
        return std::max(fallback, r.end);
    }

    // Past a leading scheme word ("Bearer ") of a header value in [v, end).
    std::size_t after_scheme(std::size_t v, std::size_t end) const {
        std::size_t word = v;
        while (word < end && is_token_char(t_[word])) ++word;
        if (word == v || word >= end || !is_blank(t_[word]) || !is_auth_scheme(t_.substr(v, word - v))) return v;
        while (word < end && is_blank(t_[word])) ++word;
        return word;
    }

    static bool is_block_scalar(std::string_view word) {
        return word == "|" || word == ">" || word == "|-" || word == ">-" || word == "|+" || word == ">+";
    }

    // The lines of a YAML block scalar under a secret's name: every following
    // line indented deeper than the name's own line.
    void block_scalar(std::size_t after) {
        std::size_t line_start = after;
        while (line_start > 0 && !is_line_break(t_[line_start - 1])) --line_start;
        std::size_t indent = 0;
        while (line_start + indent < n_ && is_blank(t_[line_start + indent])) ++indent;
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
        if (is_harmless_word(t_.substr(v, value_end(v) - v))) return fallback;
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
        const std::string_view name = t_.substr(j, name_end - j);
        bool qualified = false;
        NameKind kind = classify_name(name, &qualified);
        // A URL query's signature ("&sig=", "?signature=").
        if (kind == NameKind::None && j > 0 && (t_[j - 1] == '&' || t_[j - 1] == '?') &&
            (util::ascii_iequal(name, "sig") || util::ascii_iequal(name, "signature")))
            kind = NameKind::Value;
        if (kind == NameKind::None) return p + 1;
        // "PASS: test_x" is a test runner's verdict; "pass:X" (openssl) a password.
        if (sep == ':' && after < n_ && is_space(t_[after]) &&
            (util::ascii_iequal(name, "pass") || util::ascii_iequal(name, "pw")))
            return p + 1;
        char opener = '\0';
        if (j > 0 && is_quote(t_[j - 1])) opener = t_[j - 1];
        std::size_t v = after;
        while (v < n_ && is_blank(t_[v])) ++v;
        return value(v, kind, opener, after, qualified);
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
        // The scheme word stays; the credential after it goes.
        if (run.size() == 6 && util::ascii_iequal(run, "bearer")) {
            bearer_value(end);
            return end;
        }
        // Google's OAuth access tokens ("ya29.") and SendGrid's keys ("SG.x.y") hold dots.
        if ((run == "ya29" || run == "SG") && end < n_ && t_[end] == '.') {
            std::size_t dotted = end;
            while (dotted < n_ && (is_token_char(t_[dotted]) || t_[dotted] == '.')) ++dotted;
            while (dotted > end && t_[dotted - 1] == '.') --dotted;
            if (dotted - end >= 20) {
                add(i, dotted);
                return dotted;
            }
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
                operands_ = 0;
                batch_ = false;
            } else if (active_ && active_->name == "htpasswd") {
                // htpasswd -b FILE USER PASSWORD
                if (batch_ && ++operands_ == 3 && !placeholder_at(t_, i)) add(i, value_end(i));
            } else if ((word == "password" || word == "passwd") && netrc_line(i)) {
                next_word_value(end, nullptr);
            }
            if (word.ends_with(';')) end_command();
            return;
        }
        if (active_ && active_->name == "htpasswd" && word[1] != '-' &&
            word.find('b') != std::string_view::npos) {
            batch_ = true;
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
        if (active_ && active_->after == ':' && name == "user") {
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

    // The "password X" of .netrc files: the line, or the few before it, name
    // a machine or a login, or the line holds just the two words.
    bool netrc_line(std::size_t i) const {
        std::size_t start = i;
        while (start > 0 && !is_line_break(t_[start - 1])) --start;
        const std::string_view line = t_.substr(start, line_end(i) - start);
        const std::size_t from = i > kLookAhead ? i - kLookAhead : 0;
        const std::string_view near = t_.substr(from, i - from);
        if (near.find("machine ") != std::string_view::npos || near.find("login ") != std::string_view::npos ||
            near.find("default ") != std::string_view::npos)
            return true;
        std::size_t words = 0;
        for (std::size_t k = 0; k < line.size(); ++k)
            if (!is_space(line[k]) && (k == 0 || is_space(line[k - 1]))) ++words;
        return words == 2 && util::trim_ascii_space(line).starts_with("pass");
    }

    void secret_word(std::size_t v, const Client& client) {
        if (placeholder_at(t_, v)) return;
        Range r = is_quote(t_[v]) ? quoted(v, false) : Range{v, value_end(v)};
        if (client.after != '\0') {
            const std::size_t colon = t_.substr(r.begin, r.end - r.begin).find(client.after);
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
        static constexpr Client kPlain{"", false, '\0', true};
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
    std::size_t operands_ = 0;  // htpasswd's operands so far
    bool batch_ = false;        // htpasswd -b: the password is an operand
};

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The word with its %XX escapes decoded; empty when it holds none.
std::string percent_decoded(std::string_view word) {
    std::string out;
    bool any = false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (word[k] == '%' && k + 2 < word.size() + 0 && hex_value(word[k + 1]) >= 0 && hex_value(word[k + 2]) >= 0) {
            out += static_cast<char>(hex_value(word[k + 1]) * 16 + hex_value(word[k + 2]));
            k += 2;
            any = true;
        } else {
            out += word[k];
        }
    }
    return any ? out : std::string();
}

// The text a run of base64 stands for, when it is printable text; else empty.
std::string base64_text(std::string_view word) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (word.ends_with('=')) word.remove_suffix(1);
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : word) {
        const std::size_t v = kAlphabet.find(c == '-' ? '+' : c == '_' ? '/' : c);
        if (v == std::string_view::npos) return {};
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if ((count += 6) >= 8) {
            count -= 8;
            const char byte = static_cast<char>((bits >> count) & 0xFF);
            if (static_cast<unsigned char>(byte) < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') return {};
            if (static_cast<unsigned char>(byte) >= 0x7F) return {};
            out += byte;
        }
    }
    return out;
}

std::string mask_direct(std::string text, const std::vector<std::string>& secrets);

// The decoded text of a word that may wrap another text: its %XX escapes
// decoded, or its longest run of base64 when that is printable text; empty
// for any other word.
std::string decoded_form(std::string_view word) {
    if (word.find('%') != std::string_view::npos) {
        std::string decoded = percent_decoded(word);
        if (!decoded.empty()) return decoded;
    }
    if (word.size() < 16) return {};
    for (std::size_t a = 0; a < word.size();) {
        std::size_t b = a;
        while (b < word.size() && (is_base64_char(word[b]) || word[b] == '=')) ++b;
        if (b - a >= 16)
            if (std::string decoded = base64_text(word.substr(a, b - a)); !decoded.empty()) return decoded;
        a = b + 1;
    }
    return {};
}

// Percent-encoded and base64-wrapped forms: a word whose decoded text holds
// a secret is masked whole.
std::string mask_encoded_forms(std::string text, const std::vector<std::string>& secrets, int depth) {
    if (depth > 1) return text;
    std::vector<Range> words;
    for (std::size_t pos = 0; pos < text.size();) {
        if (is_space(text[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && !is_space(text[end])) ++end;
        const std::string decoded = decoded_form(std::string_view(text).substr(pos, end - pos));
        if (!decoded.empty() && mask_encoded_forms(mask_direct(decoded, secrets), secrets, depth + 1) != decoded)
            words.push_back({pos, end});
        pos = end;
    }
    if (words.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    for (const auto& w : words) {
        out.append(text, cursor, w.begin - cursor);
        out += kSecret;
        cursor = w.end;
    }
    out.append(text, cursor);
    return out;
}

// The rules that read the text as it stands.
std::string mask_direct(std::string text, const std::vector<std::string>& secrets) {
    mask_known_secrets(text, secrets);
    mask_private_key_blocks(text);
    if (auto masked = SecretScan(text, rule_set_findings(text)).run()) return std::move(*masked);
    return text;
}

// The secret steps shared by both sanitisers, in their order.
std::string mask_secrets_in(std::string text, const std::vector<std::string>& secrets) {
    return mask_encoded_forms(mask_direct(std::move(text), secrets), secrets, 0);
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
        const std::string_view word = text.substr(word_start, end - word_start);
        // Most words are neither URLs nor addresses.
        if (word.find(':') == std::string_view::npos && word.find('@') == std::string_view::npos)
            out.append(word);
        else
            out += sanitize_email_word(sanitize_url_query_word(word));
        word_start = std::string::npos;
        gap_start = end;
    };
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        bool white;
        std::size_t length = 1;
        if (byte < 0x80) {
            white = byte == ' ' || (byte >= '\t' && byte <= '\r');
        } else {
            const auto step = util::decode_utf8(text, pos);
            white = util::is_white_space(step.code_point);
            length = step.length;
        }
        if (white)
            flush(pos);
        else if (word_start == std::string::npos)
            word_start = pos;
        pos += length;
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

namespace {
std::mutex process_secrets_mutex;
std::vector<std::string>& process_secrets() {
    static std::vector<std::string> secrets;
    return secrets;
}
}  // namespace

void add_process_secret(std::string_view secret) {
    if (secret.size() <= 3) return;
    std::lock_guard lock(process_secrets_mutex);
    auto& secrets = process_secrets();
    if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) secrets.emplace_back(secret);
}

std::vector<std::string> known_secrets(const std::vector<std::string>& extra) {
    std::vector<std::string> secrets;
    {
        std::lock_guard lock(process_secrets_mutex);
        for (const auto& secret : process_secrets()) secrets.push_back(util::from_utf8_lossy(secret));
    }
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

namespace {

// The value of a member whose name is a secret's: masked whole, unless it
// is plainly a setting; an authorization keeps its scheme word.
std::optional<nlohmann::json> masked_member(std::string_view name, const nlohmann::json& value) {
    bool qualified = false;
    const NameKind kind = classify_name(name, &qualified);
    if (kind == NameKind::None || value.is_boolean() || value.is_null() || value.is_structured()) return std::nullopt;
    if (value.is_number()) {
        if (qualified) return std::nullopt;
        return nlohmann::json(std::string(kSecret));
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (is_harmless_word(text) || (qualified && is_number(text))) return std::nullopt;
    const std::size_t space = text.find(' ');
    if (space != std::string::npos && is_auth_scheme(std::string_view(text).substr(0, space)))
        return nlohmann::json(text.substr(0, space) + " " + std::string(kSecret));
    return nlohmann::json(std::string(kSecret));
}

}  // namespace

nlohmann::json sanitize_json(const nlohmann::json& value, const TextSanitizer& text) {
    if (value.is_string()) return text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(sanitize_json(item, text));
        return out;
    }
    if (!value.is_object()) return value;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, member] : value.items()) {
        auto masked = masked_member(name, member);
        out[text(name)] = masked ? sanitize_json(*masked, text) : sanitize_json(member, text);
    }
    return out;
}

}  // namespace orvik::diagnostics
