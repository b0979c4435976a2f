// The sanitiser: placeholder replacement, private key blocks, the secret scan, and the URL and e-mail word passes.
#include "sanitize/sanitize.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "sanitize/rule_set.hpp"
#include "platform/env.hpp"
#include "util/ascii.hpp"
#include "util/replace.hpp"
#include "util/truncate.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::sanitize {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kSecret = "<SECRET>";

// The names inside our own placeholders, which a later pass must leave alone.
constexpr std::array<std::string_view, 7> kPlaceholderNames = {"PROJECT", "HOME",  "TMP",   "ENV_VALUE",
                                                               "QUERY",   "EMAIL", "SECRET"};
// How far a rule looks for a name before its separator or for a value after a line break.
constexpr std::size_t kNameLimit = 128;
constexpr std::size_t kLookAhead = 256;
// How far from an AWS key id its secret key is looked for.
constexpr std::size_t kAwsWindow = 256;

// The classes of ASCII bytes the scans test at every byte, as one table.
enum CharBits : std::uint16_t {
    kAlpha = 1, kDigit = 2, kUpper = 4, kLower = 8, kTokenChar = 16, kNameChar = 32,
    kSchemeChar = 64, kBase64Char = 128, kSpace = 256, kBlank = 512, kQuote = 1024, kLineBreak = 2048,
};
constexpr std::array<std::uint16_t, 256> kCharBits = [] {
    std::array<std::uint16_t, 256> bits{};
    for (int c = 0; c < 128; ++c) {
        const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
        const bool alnum = upper || lower || digit;
        std::uint16_t b = 0;
        if (upper || lower) b |= kAlpha;
        if (digit) b |= kDigit;
        if (upper) b |= kUpper;
        if (lower) b |= kLower;
        if (alnum || c == '-' || c == '_') b |= kTokenChar | kNameChar;
        if (c == '.') b |= kNameChar;
        if (alnum || c == '+' || c == '.' || c == '-') b |= kSchemeChar;
        if (alnum || c == '/' || c == '+') b |= kBase64Char;
        if (c == ' ' || (c >= '\t' && c <= '\r')) b |= kSpace;
        if (c == ' ' || c == '\t') b |= kBlank;
        if (c == '"' || c == '\'' || c == '`') b |= kQuote;
        if (c == '\n' || c == '\r') b |= kLineBreak;
        bits[c] = b;
    }
    return bits;
}();
constexpr bool has(char c, std::uint16_t bits) { return kCharBits[static_cast<unsigned char>(c)] & bits; }

constexpr bool is_alpha(char c) { return has(c, kAlpha); }
constexpr bool is_digit(char c) { return has(c, kDigit); }
constexpr bool is_upper(char c) { return has(c, kUpper); }
constexpr bool is_lower(char c) { return has(c, kLower); }
constexpr bool is_alnum(char c) { return has(c, kAlpha | kDigit); }
constexpr bool is_token_char(char c) { return has(c, kTokenChar); }
constexpr bool is_name_char(char c) { return has(c, kNameChar); }
constexpr bool is_scheme_char(char c) { return has(c, kSchemeChar); }
constexpr bool is_quote(char c) { return has(c, kQuote); }
constexpr bool is_blank(char c) { return has(c, kBlank); }
constexpr bool is_space(char c) { return has(c, kSpace); }
constexpr bool is_line_break(char c) { return has(c, kLineBreak); }
constexpr bool is_base64_char(char c) { return has(c, kBase64Char); }

// ASCII white space, and the bytes only URLs and e-mail addresses need.
enum ByteKind : std::uint8_t { kPlain, kWhite, kUrlOrEmail, kNonAscii };
constexpr std::array<std::uint8_t, 256> kByteKinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int b = 0x80; b < 0x100; ++b) kinds[b] = kNonAscii;
    for (int b = '\t'; b <= '\r'; ++b) kinds[b] = kWhite;
    kinds[' '] = kWhite;
    kinds[':'] = kinds['@'] = kUrlOrEmail;
    return kinds;
}();

// Equality of the short words the scans compare at every word: most differ in length.
inline bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// A text being sanitised: the caller's bytes until a step changes them.
class Draft {
public:
    explicit Draft(std::string_view original) : original_(original) {}

    std::string_view view() const { return own_ ? std::string_view(*own_) : original_; }
    void set(std::optional<std::string> changed) {
        if (changed) own_ = std::move(changed);
    }

    // Every occurrence of `needle`, left to right, becomes `with`; in place
    // when the text is ours and does not grow.
    void replace_all(std::string_view needle, std::string_view with) {
        std::size_t at = view().find(needle);
        if (at == std::string_view::npos) return;
        if (!own_ || with.size() > needle.size()) {
            own_ = util::replace_occurrences(view(), needle, with);
            return;
        }
        // Every write lands before `in`, where the search goes on in bytes not yet moved.
        std::string& text = *own_;
        std::size_t out = 0, in = 0;
        for (; at != std::string::npos; at = text.find(needle, in)) {
            std::memmove(text.data() + out, text.data() + in, at - in);
            out += at - in;
            std::memcpy(text.data() + out, with.data(), with.size());
            out += with.size();
            in = at + needle.size();
        }
        std::memmove(text.data() + out, text.data() + in, text.size() - in);
        out += text.size() - in;
        text.resize(out);
    }

private:
    std::string_view original_;
    std::optional<std::string> own_;
};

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
        if (secret.empty() || text.find(secret) == std::string::npos) continue;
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

// Whether a name holds, in any letter case, a word every secret's name
// below holds: most names hold none and need no splitting.
bool may_name_secret(std::string_view name) {
    auto at = [&](std::size_t k, std::string_view word) {
        if (k + word.size() > name.size()) return false;
        for (std::size_t j = 0; j < word.size(); ++j)
            if ((name[k + j] | 0x20) != word[j]) return false;
        return true;
    };
    for (std::size_t k = 0; k < name.size(); ++k) {
        switch (name[k] | 0x20) {
            case 'a': if (at(k, "auth")) return true; break;
            case 'c': if (at(k, "cookie") || at(k, "credential")) return true; break;
            case 'k': if (at(k, "key")) return true; break;
            case 'p': if (at(k, "pass") || at(k, "pw") || at(k, "pin")) return true; break;
            case 's': if (at(k, "secret") || at(k, "signature")) return true; break;
            case 't': if (at(k, "token")) return true; break;
            default: break;
        }
    }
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
    if (!may_name_secret(name)) {
        if (qualified) *qualified = false;
        return NameKind::None;
    }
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
    auto listed = [](const auto& list, std::string_view word) {
        return std::any_of(list.begin(), list.end(), [&](std::string_view known) { return same(known, word); });
    };
    if (count > 1 && listed(kNotSecret, segments[count - 1]))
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
            if (listed(kQualifiers, segments[i])) *qualified = true;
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
    // Every prefix but the bare letters of Google's and AWS's keys ends in '-'
    // or '_' within its first 11 characters.
    const std::string_view head = token.substr(0, 11);
    if (head.find_first_of("-_") == std::string_view::npos)
        return token.starts_with("AIza") ? token.size() >= 12 : looks_like_aws_key_id(token);
    char lower[11];
    const std::size_t prefix = std::min<std::size_t>(token.size(), sizeof lower);
    for (std::size_t k = 0; k < prefix; ++k) lower[k] = is_upper(token[k]) ? static_cast<char>(token[k] - 'A' + 'a') : token[k];
    const std::string_view l(lower, prefix);
    // The model services' keys and GitHub's tokens, in any letter case.
    for (auto prefix : {"sk-"sv, "ghp_"sv, "gho_"sv, "ghu_"sv, "ghs_"sv, "ghr_"sv, "github_pat_"sv})
        if (l.starts_with(prefix)) return true;
    if (l.size() > 4 && l.starts_with("xox") && std::string_view("abcprse").find(l[3]) != std::string_view::npos &&
        l[4] == '-')
        return true;
    if (l.starts_with("xapp-")) return true;
    // Stripe, GitLab, Google and npm, as their services write them.
    for (auto prefix : {"sk_live_"sv, "sk_test_"sv, "rk_live_"sv, "rk_test_"sv, "glpat-"sv})
        if (after(prefix, 1)) return true;
    if (after("AIza", 8)) return true;
    // Hugging Face, Google OAuth clients, DigitalOcean, PyPI and age.
    if (after("hf_", 30) && std::all_of(token.begin() + 3, token.end(), is_alnum)) return true;
    for (auto prefix : {"GOCSPX-"sv, "dop_v1_"sv, "doo_v1_"sv, "dor_v1_"sv, "AGE-SECRET-KEY-1"sv})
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
    for (auto scheme : {"bearer"sv, "basic"sv, "token"sv, "digest"sv, "negotiate"sv})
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
    if (word.empty()) return nullptr;
    if (const void* slash = ::memrchr(word.data(), '/', word.size()))
        word.remove_prefix(static_cast<const char*>(slash) - word.data() + 1);
    // The letters the names start with: most words go no further.
    constexpr auto letter = [](char c) { return std::uint32_t{1} << (c - 'a'); };
    constexpr std::uint32_t kFirstLetters = letter('m') | letter('s') | letter('r') | letter('l') | letter('c') |
                                            letter('d') | letter('p') | letter('h') | letter('a');
    if (word.size() < 2 || !is_lower(word[0]) || !(kFirstLetters & letter(word[0]))) return nullptr;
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
        if (c == ':' && i + 2 < n_ && t_[i + 1] == '/' && t_[i + 2] == '/') return url(i);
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
        // Google's OAuth access tokens ("ya29.") and SendGrid's keys ("SG.x.y") hold dots.
        if ((same(run, "ya29") || same(run, "SG")) && end < n_ && t_[end] == '.') {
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
        if (same(run, "hooks") && t_.substr(end).starts_with(".slack.com/")) return webhook(end + 11);
        if ((same(run, "discord") || same(run, "discordapp")) && t_.substr(end).starts_with(".com/api/webhooks/"))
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
        const std::string_view word(t_.data() + i, end - i);
        if (word.size() <= 2 && !word.empty() && (word[0] == '|' || word[0] == '&' || word[0] == ';') &&
            (same(word, "|") || same(word, "||") || same(word, "&&") || same(word, ";") || same(word, "&"))) {
            end_command();
            return;
        }
        if (awaiting_login_ && same(word, "login")) {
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
            } else if (active_ && same(active_->name, "htpasswd")) {
                // htpasswd -b FILE USER PASSWORD
                if (batch_ && ++operands_ == 3 && !placeholder_at(t_, i)) add(i, value_end(i));
            } else if ((same(word, "password") || same(word, "passwd")) && netrc_line(i)) {
                next_word_value(end, nullptr);
            }
            if (word.ends_with(';')) end_command();
            return;
        }
        if (active_ && same(active_->name, "htpasswd") && word[1] != '-' &&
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
        for (auto source : {"-stdin"sv, "-file"sv, "-prompt"sv, "_file"sv, "_stdin"sv})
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

// The value of each base64 digit, in either alphabet ('-' and '_' stand
// for '+' and '/'); -1 for any other byte.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t v = 0; v < alphabet.size(); ++v) values[static_cast<unsigned char>(alphabet[v])] = static_cast<std::int8_t>(v);
    values['-'] = 62;
    values['_'] = 63;
    return values;
}();

// Decodes a run of base64 into `out` (when not null); false as soon as a
// byte is no base64 digit or a decoded byte is not printable text.
bool decode_base64_text(std::string_view word, std::string* out) {
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : word) {
        const int v = kBase64Values[static_cast<unsigned char>(c)];
        if (v < 0) return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if ((count += 6) >= 8) {
            count -= 8;
            const auto byte = static_cast<unsigned char>((bits >> count) & 0xFF);
            if ((byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte >= 0x7F) return false;
            if (out) *out += static_cast<char>(byte);
        }
    }
    return true;
}

// The text a run of base64 stands for, when it is printable text; else empty.
std::string base64_text(std::string_view word) {
    while (word.ends_with('=')) word.remove_suffix(1);
    // Checked first: most runs (paths, hashes) decode to no text and need no string.
    if (!decode_base64_text(word, nullptr)) return {};
    std::string out;
    out.reserve(word.size() * 3 / 4);
    decode_base64_text(word, &out);
    return out;
}

std::optional<std::string> mask_direct(std::string_view text, const std::vector<std::string>& secrets);
std::optional<std::string> mask_encoded_forms(std::string_view text, const std::vector<std::string>& secrets,
                                              int depth);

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

// Whether some rule masks part of a decoded text. Percent escapes may stand
// for bytes that are no UTF-8, which the regex engine must never see.
bool holds_secret(std::string decoded, const std::vector<std::string>& secrets, int depth) {
    if (!util::is_valid_utf8(decoded)) decoded = util::from_utf8_lossy(decoded);
    const auto direct = mask_direct(decoded, secrets);
    const std::string_view masked = direct ? std::string_view(*direct) : std::string_view(decoded);
    const auto encoded = mask_encoded_forms(masked, secrets, depth + 1);
    return (encoded ? std::string_view(*encoded) : masked) != decoded;
}

// Percent-encoded and base64-wrapped forms: a word whose decoded text holds
// a secret is masked whole. Nothing when no word is.
std::optional<std::string> mask_encoded_forms(std::string_view text, const std::vector<std::string>& secrets,
                                              int depth) {
    if (depth > 1) return std::nullopt;
    std::vector<Range> words;
    for (std::size_t pos = 0; pos < text.size();) {
        if (is_space(text[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && !is_space(text[end])) ++end;
        // Only a word with an escape or a run of 16 base64 digits can decode to anything.
        if (end - pos >= 16 || text.substr(pos, end - pos).find('%') != std::string_view::npos) {
            std::string decoded = decoded_form(text.substr(pos, end - pos));
            if (!decoded.empty() && holds_secret(std::move(decoded), secrets, depth)) words.push_back({pos, end});
        }
        pos = end;
    }
    if (words.empty()) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    for (const auto& w : words) {
        out.append(text.substr(cursor, w.begin - cursor));
        out += kSecret;
        cursor = w.end;
    }
    out.append(text.substr(cursor));
    return out;
}

// The rules that read the text as it stands; nothing when they mask nothing.
std::optional<std::string> mask_direct(std::string_view text, const std::vector<std::string>& secrets) {
    std::optional<std::string> changed;
    auto current = [&] { return changed ? std::string_view(*changed) : text; };
    for (const auto& secret : secrets)
        if (!secret.empty() && current().find(secret) != std::string_view::npos) {
            if (!changed) changed.emplace(text);
            mask_known_secrets(*changed, {secret});
        }
    if (current().find("BEGIN ") != std::string_view::npos ||
        current().find("Private-Lines:") != std::string_view::npos) {
        if (!changed) changed.emplace(text);
        mask_private_key_blocks(*changed);
    }
    if (auto masked = SecretScan(current(), rule_set_findings(current())).run()) return masked;
    return changed;
}

// The secret steps shared by both sanitisers, in their order; nothing when they mask nothing.
std::optional<std::string> mask_secrets_in(std::string_view text, const std::vector<std::string>& secrets) {
    auto direct = mask_direct(text, secrets);
    if (auto encoded = mask_encoded_forms(direct ? std::string_view(*direct) : text, secrets, 0)) return encoded;
    return direct;
}

enum class Spacing { Flatten, Keep };

// The output of a pass that keeps most of its input as it stands: runs of
// input bytes are appended as one copy, as late as possible.
class Output {
public:
    explicit Output(std::string_view input) : input_(input) { out_.reserve(input.size()); }

    void keep(std::size_t begin, std::size_t end) {
        if (begin == end) return;
        if (begin != kept_end_) {
            flush();
            kept_begin_ = begin;
        }
        kept_end_ = end;
    }
    void add(std::string_view text) {
        flush();
        out_.append(text);
    }
    std::string take() {
        flush();
        return std::move(out_);
    }

private:
    void flush() {
        if (kept_begin_ == std::string_view::npos) return;
        out_.append(input_.substr(kept_begin_, kept_end_ - kept_begin_));
        kept_begin_ = kept_end_ = std::string_view::npos;
    }

    std::string_view input_;
    std::string out_;
    std::size_t kept_begin_ = std::string_view::npos, kept_end_ = std::string_view::npos;
};

// Every word through the URL and e-mail word passes; the white space between
// words is either kept as it stands or becomes one space (none at either end).
std::string sanitize_words(std::string_view text, Spacing spacing) {
    Output out(text);
    // The length of the white-space character at `pos`, or 0 when it is none.
    auto white_at = [&](std::size_t pos) -> std::size_t {
        const std::uint8_t kind = kByteKinds[static_cast<unsigned char>(text[pos])];
        if (kind != kNonAscii) return kind == kWhite ? 1 : 0;
        const auto step = util::decode_utf8(text, pos);
        return util::is_white_space(step.code_point) ? step.length : 0;
    };
    bool any_word = false;
    std::size_t pos = 0;
    while (true) {
        const std::size_t gap = pos;
        while (pos < text.size())
            if (const std::size_t white = white_at(pos)) pos += white;
            else break;
        if (pos >= text.size()) {
            if (spacing == Spacing::Keep) out.keep(gap, pos);
            break;
        }
        const std::size_t word_start = pos;
        bool special = false;
        while (pos < text.size()) {
            const std::uint8_t kind = kByteKinds[static_cast<unsigned char>(text[pos])];
            if (kind == kPlain) {
                ++pos;
            } else if (kind == kUrlOrEmail) {
                special = true;
                ++pos;
            } else if (kind == kWhite) {
                break;
            } else {
                const auto step = util::decode_utf8(text, pos);
                if (util::is_white_space(step.code_point)) break;
                pos += step.length;
            }
        }
        if (spacing == Spacing::Keep)
            out.keep(gap, word_start);
        else if (any_word && word_start - gap == 1 && text[gap] == ' ')
            out.keep(gap, word_start);
        else if (any_word)
            out.add(" ");
        any_word = true;
        const std::string_view word = text.substr(word_start, pos - word_start);
        // Most words are neither URLs nor addresses.
        if (!special)
            out.keep(word_start, pos);
        else
            out.add(sanitize_email_word(sanitize_url_query_word(word)));
    }
    return out.take();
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
    // The text is only copied where a step changes it.
    const std::string lossy = util::is_valid_utf8(input) ? std::string() : util::from_utf8_lossy(input);
    Draft text(lossy.empty() ? input : std::string_view(lossy));
    text.set(mask_secrets_in(text.view(), roots.secrets));
    if (!roots.project_root.empty() && roots.project_root != ".") text.replace_all(roots.project_root, "<PROJECT>");
    if (roots.home && !roots.home->empty() && *roots.home != ".") text.replace_all(*roots.home, "<HOME>");
    text.replace_all("/tmp", "<TMP>");
    for (const auto& value : roots.env_values) text.replace_all(value, "<ENV_VALUE>");
    return sanitize_words(text.view(), Spacing::Flatten);
}

std::string redact_secrets(std::string_view input, const std::vector<std::string>& secrets) {
    const std::string lossy = util::is_valid_utf8(input) ? std::string() : util::from_utf8_lossy(input);
    Draft text(lossy.empty() ? input : std::string_view(lossy));
    text.set(mask_secrets_in(text.view(), secrets));
    return sanitize_words(text.view(), Spacing::Keep);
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

std::string sanitize_secret_word(std::string_view word) {
    if (auto masked = mask_secrets_in(word, {})) return std::move(*masked);
    return std::string(word);
}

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

}  // namespace orvik::sanitize
