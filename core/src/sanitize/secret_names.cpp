// Secret names split into their segments, and tokens told by their prefix.
#include "sanitize/secret_names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "sanitize/char_class.hpp"
#include "util/ascii.hpp"

namespace orvik::sanitize::detail {
namespace {

using namespace std::string_view_literals;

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
            case 'a': if (at(k, "auth") || at(k, "adgangskode")) return true; break;
            case 'c': if (at(k, "cookie") || at(k, "cred") || at(k, "contras")) return true; break;
            case 'k': if (at(k, "key") || at(k, "kennwort")) return true; break;
            case 'w': if (at(k, "wachtwoord")) return true; break;
            case 'h': if (at(k, "haslo") || at(k, "heslo")) return true; break;
            case 'l': if (at(k, "losenord") || at(k, "lozinka")) return true; break;
            case 'j': if (at(k, "jelszo")) return true; break;
            case 'g': if (at(k, "geslo")) return true; break;
            case 'p': if (at(k, "pass") || at(k, "pw") || at(k, "pin") || at(k, "psk") || at(k, "parol")) return true; break;
            case 'b': if (at(k, "bearer")) return true; break;
            case 's':
                if (at(k, "secret") || at(k, "signature") || at(k, "salt") || at(k, "senha") || at(k, "sifre") ||
                    at(k, "salasana"))
                    return true;
                break;
            case 't': if (at(k, "token")) return true; break;
            default: break;
        }
    }
    return false;
}

// A segment run together with "pass" ("sshpass", "pgpass", "requirepass",
// "smtppass", "remotepass"), not an English word that ends so.
bool run_together_pass(std::string_view segment) {
    if (segment.size() < 6 || !segment.ends_with("pass")) return false;
    for (auto word : {"bypass"sv, "compass"sv, "surpass"sv, "trespass"sv, "overpass"sv, "underpass"sv, "encompass"sv})
        if (segment == word) return false;
    return true;
}

NameKind classify_uncached(std::string_view name, bool* qualified) {
    *qualified = false;
    while (!name.empty() && (name.front() == '-' || name.front() == '.')) name.remove_prefix(1);
    // OAuth's device flow: its device code is a credential; its user code is shown to the user.
    if (util::ascii_iequal(name, "device_code") || util::ascii_iequal(name, "deviceCode")) return NameKind::Value;
    if (name.empty() || name.size() > kNameLimit || !may_name_secret(name)) return NameKind::None;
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

    // git's credential.helper names a program; "token.json: no such file" names a file;
    // POSTGRES_PASSWORD_FILE and --password-file say where a secret is, auth_method how it is checked.
    static constexpr std::array<std::string_view, 50> kNotSecret = {
        "helper", "json",   "yaml",     "yml",      "toml",      "txt",    "ini",   "cfg",    "conf",
        "xml",    "py",     "js",       "ts",       "rs",        "go",     "rb",    "java",   "c",
        "cc",     "cpp",    "h",        "sh",       "file",      "path",   "dir",   "method", "mode",
        "provider", "strategy", "scheme", "mechanism", "plugin", "backend", "url",  "uri",    "name",
        "endpoint", "basic", "realm", "stdin",
        // Which secret ("secretRef", "secret_arn"), where it comes from ("authSource"), the rules it keeps.
        "ref", "arn", "id", "source", "policy", "command", "cmd", "env", "variable",
        // How something works ("token-based authentication").
        "based"};
    auto listed = [](const auto& list, std::string_view word) {
        return std::any_of(list.begin(), list.end(), [&](std::string_view known) { return same(known, word); });
    };
    // Vault's AppRole login takes its credential as "secret_id"; AWS's "--secret-id" and
    // Jenkins' "credentialsId" only say which secret.
    const bool approle_secret = count == 2 && segments[0] == "secret" && segments[1] == "id" && name.size() == 9 &&
                                name[6] == '_';
    if (count > 1 && listed(kNotSecret, segments[count - 1]) && !approle_secret)
        return NameKind::None;
    // A name that says what it counts or bounds ("password_min_length",
    // "token_type"): its numbers are settings, not secrets.
    static constexpr std::array<std::string_view, 41> kQualifiers = {
        "length", "len",     "count",   "min",       "max",      "size",       "limit",    "ttl",
        "timeout", "type",   "required", "scanning", "expiry",   "expires",    "expiration", "lifetime",
        "age",    "interval", "retries", "attempts", "bits",     "num",        "number",   "index",
        "version", "rounds", "iterations", "duration", "seconds", "secs",      "port",     "enabled",
        "budget", "days",    "hours",   "minutes",   "ms",       "threshold",  "quota",    "rate",
        "window"};
    for (std::size_t i = 0; i < count; ++i)
        if (listed(kQualifiers, segments[i])) *qualified = true;
    NameKind kind = NameKind::None;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view s = segments[i];
        if (s.ends_with("authorization") || s == "cookie") return NameKind::Line;
        // "OAuth" splits into "o" and "auth".
        const bool oauth = i > 0 && segments[i - 1] == "o";
        if ((s == "auth" && !oauth) || s == "pass" || s == "pw" || s == "pin" || s == "psk" || s == "bearer" ||
            s == "salt" || run_together_pass(s) ||
            ends_with_any(s, {"secret", "password", "passwd", "pwd", "passphrase", "token", "apikey", "accesskey",
                              "privatekey", "secretkey", "accountkey", "credential", "credentials", "creds", "storepass",
                              "keypass", "authkey", "passwort", "kennwort", "wachtwoord", "senha", "contrasena",
                              "contrase", "motdepasse", "losenord", "haslo", "heslo", "sifre", "parola", "salasana",
                              "adgangskode", "passord", "jelszo", "geslo", "lozinka", "parool"}) ||
            (s == "passe" && i >= 2 && segments[i - 2] == "mot" && segments[i - 1] == "de"))
            kind = NameKind::Value;
        if (i + 1 < count) {
            const std::string_view next = segments[i + 1];
            if ((next == "key" && (s == "api" || s == "access" || s == "private" || s == "secret" ||
                                   s == "account" || s == "encryption" || s == "signing" || s == "master")) ||
                ((s == "access" || s == "amz" || s == "goog") && next == "signature") || (s == "key" && next == "data"))
                kind = NameKind::Value;
        }
    }
    // A variable in capitals that ends in KEY ("OPENAI_KEY", "STRIPE_KEY") holds
    // a service's key, unless it says which kind of key that is not.
    static constexpr std::array<std::string_view, 14> kPlainKeys = {
        "public", "primary", "sort",  "partition", "cache", "foreign", "hash",
        "range",  "index",   "group", "row",       "routing", "object", "idempotency"};
    if (kind == NameKind::None && count >= 2 && segments[count - 1] == "key" &&
        std::none_of(name.begin(), name.end(), is_lower) && !listed(kPlainKeys, segments[count - 2]))
        kind = NameKind::Value;
    return kind;
}

}  // namespace

// Logs and tool output repeat their names, and every pass of the sanitiser
// asks about the same ones: the last names asked about are remembered.
NameKind classify_name(std::string_view name, bool* qualified) {
    constexpr std::size_t kLongestKept = 48;
    bool counts = false;
    if (name.size() > kLongestKept) {
        const NameKind kind = classify_uncached(name, &counts);
        if (qualified) *qualified = counts;
        return kind;
    }
    // Zero-filled, an entry holds the empty name's answer, and needs no constructor on first use.
    struct Remembered {
        std::uint8_t size;
        NameKind kind;
        bool qualified;
        std::array<char, kLongestKept> text;
    };
    thread_local std::array<Remembered, 128> remembered{};
    // Hashed eight bytes at a time: most names are looked up many times, and found.
    constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15u;
    std::uint64_t hash = name.size();
    std::size_t k = 0;
    for (; k + 8 <= name.size(); k += 8) {
        std::uint64_t word;
        std::memcpy(&word, name.data() + k, 8);
        hash = ((hash ^ word) * kMix) ^ (hash >> 29);
    }
    std::uint64_t rest = 0;
    for (; k < name.size(); ++k) rest = rest << 8 | static_cast<unsigned char>(name[k]);
    hash = (hash ^ rest) * kMix;
    Remembered& entry = remembered[(hash >> 32) % remembered.size()];
    if (entry.size != name.size() || std::memcmp(entry.text.data(), name.data(), name.size()) != 0) {
        entry.kind = classify_uncached(name, &entry.qualified);
        entry.size = static_cast<std::uint8_t>(name.size());
        std::memcpy(entry.text.data(), name.data(), name.size());
    }
    if (qualified) *qualified = entry.qualified;
    return entry.kind;
}

bool looks_like_aws_key_id(std::string_view token) {
    if (token.size() < 20 || !(token.starts_with("AKIA") || token.starts_with("ASIA"))) return false;
    return std::all_of(token.begin() + 4, token.begin() + 20, [](char c) { return is_upper(c) || is_digit(c); });
}

// Asked of every run of token characters: its prefix tests stay inlined.
[[gnu::flatten]] bool is_secret_token(std::string_view token) {
    auto after = [&](std::string_view prefix, std::size_t min_rest) {
        return token.starts_with(prefix) && token.size() >= prefix.size() + min_rest;
    };
    // The rest after `prefix`: at least `min_rest` bytes, each passing `ok`.
    auto shaped = [&](std::string_view prefix, std::size_t min_rest, auto ok) {
        return after(prefix, min_rest) && std::all_of(token.begin() + prefix.size(), token.end(), ok);
    };
    constexpr auto hex = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
    // Every prefix below starts with one of these letters (in either case).
    static constexpr std::array<bool, 256> kFirst = [] {
        std::array<bool, 256> first{};
        for (char c : std::string_view("sSgGxXrRnNaAhHdDpPwWbBkKtT")) first[static_cast<unsigned char>(c)] = true;
        return first;
    }();
    if (token.size() < 4 || !kFirst[static_cast<unsigned char>(token[0])]) return false;
    // The letters that start one prefix only: most words stop here.
    switch (token[0] | 0x20) {
        case 't': return after("tskey-", 16);
        case 'w': return shaped("whsec_", 20, is_base64_char);
        case 'b': return shaped("bkua_", 32, hex);
        case 'k': return token.size() == 36 && shaped("key-", 32, hex);
        case 'h':  // Hugging Face
            return after("hf_", 30) && std::all_of(token.begin() + 3, token.end(), is_alnum);
        case 'p': return after("pypi-AgE", 16);
        case 'n':
            // npm_ and 36 letters or digits; npm's own variables (npm_config_cache,
            // npm_execpath) hold underscores or no digit.
            return after("npm_", 8) && std::all_of(token.begin() + 4, token.end(), is_alnum) &&
                   (token.size() >= 30 || std::any_of(token.begin() + 4, token.end(), is_digit));
        default: break;
    }
    // Every prefix but the bare letters of Google's, AWS's and Atlassian's keys
    // ends in '-' or '_' within its first 11 characters.
    const std::string_view head = token.substr(0, 11);
    if (head.find_first_of("-_") == std::string_view::npos) {
        if (token.starts_with("ATATT")) return token.size() >= 40;
        return token.starts_with("AIza") ? token.size() >= 12 : looks_like_aws_key_id(token);
    }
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
    // Stripe, GitLab and Google, as their services write them.
    for (auto prefix : {"sk_live_"sv, "sk_test_"sv, "rk_live_"sv, "rk_test_"sv, "glpat-"sv})
        if (after(prefix, 1)) return true;
    if (after("AIza", 8)) return true;
    // Google OAuth clients, DigitalOcean and age.
    for (auto prefix : {"GOCSPX-"sv, "dop_v1_"sv, "doo_v1_"sv, "dor_v1_"sv, "AGE-SECRET-KEY-1"sv})
        if (after(prefix, 8)) return true;
    // GitLab's other tokens and Docker Hub's.
    for (auto prefix : {"glptt-"sv, "gldt-"sv, "glrt-"sv, "glcbt-"sv})
        if (after(prefix, 20)) return true;
    if (after("dckr_pat_", 20)) return true;
    return looks_like_aws_key_id(token);
}

namespace {

// Values that are plainly settings whatever their name.
constexpr std::array<std::string_view, 105> kHarmlessWords = {
    // Booleans, empties and the words of enumerations.
    "true", "false", "yes", "no", "on", "off", "null", "nil", "none", "enabled", "disabled", "enable",
    "disable", "required", "optional", "refresh", "access", "id", "bearer", "basic", "digest", "oauth",
    "oauth2", "jwt", "opaque", "offline", "online", "auto", "default", "unset", "empty", "redacted",
    "masked", "hidden", "noauth",
    // What kubectl says it did to an object ("secret \"api-token\" deleted").
    "created", "deleted", "configured", "unchanged", "patched", "replaced",
    // Type names ("password: str" in a traceback or a signature).
    "str", "string", "int", "integer", "bool", "boolean", "bytes", "float", "double", "number", "object",
    "any", "unknown", "char", "list", "dict", "secretstr", "undefined",
    // What fetch and cookies take ("credentials: 'include'").
    "include", "omit", "same-origin", "same-site", "no-cors", "cors", "strict", "lax", "nan",
    // How a login is checked ("auth: oidc").
    "oidc", "saml", "ldap", "kerberos", "ntlm", "scram-sha-256", "md5", "trust", "peer", "ident", "cert",
    "sso", "mfa", "totp", "iam",
    // Where keytool reads a password from ("-storepass:file", "-storepass:env").
    "file", "env", "stdin",
    // The keywords that start an expression ("password: await hash(p)", "new TokenService(r)").
    "new", "await", "return", "lambda", "function", "yield", "typeof", "try",
    // A property's accessors ("Password { get; set; }").
    "get", "set", "init",
    // SQL's column types ("password_hash VARCHAR(255)").
    "varchar", "nvarchar", "text", "blob", "bytea", "uuid", "timestamp", "binary"};

// The first letters of the words of each length: most values have a length and a first letter no word has.
constexpr std::array<std::uint32_t, 14> kHarmlessFirstLetters = [] {
    std::array<std::uint32_t, 14> letters{};
    for (std::string_view known : kHarmlessWords) letters[known.size()] |= std::uint32_t{1} << (known[0] - 'a');
    return letters;
}();

}  // namespace

bool is_harmless_word(std::string_view word) {
    // Minified code's booleans ("withCredentials=!0").
    if (word == "!0" || word == "!1") return true;
    // A package's version range ("\"jsonwebtoken\": \"^9.0.2\"").
    if (word.size() > 1 && (word[0] == '^' || word[0] == '~') && is_digit(word[1]) &&
        std::all_of(word.begin() + 1, word.end(), [](char c) { return is_digit(c) || c == '.' || c == 'x'; }))
        return true;
    if (word.size() >= 2 && word.size() <= 13 && is_alpha(word[0]) &&
        (kHarmlessFirstLetters[word.size()] >> ((word[0] | 0x20) - 'a') & 1))
        for (auto known : kHarmlessWords)
            if (known.size() == word.size() && util::ascii_iequal(word, known)) return true;
    // A count with its unit ("3600s", "15m", "64kb"), or Ruby's duration ("1.hour", "6.hours").
    std::size_t digits = 0;
    while (digits < word.size() && is_digit(word[digits])) ++digits;
    if (digits > 0 && digits < word.size() && digits <= 9) {
        std::string_view unit = word.substr(digits);
        if (unit.size() > 1 && unit[0] == '.' && is_alpha(unit[1])) {
            unit.remove_prefix(1);
            if (unit.size() > 1 && (unit.back() == 's' || unit.back() == 'S')) unit.remove_suffix(1);
            for (auto known : {"second"sv, "minute"sv, "hour"sv, "day"sv, "week"sv, "month"sv, "year"sv})
                if (util::ascii_iequal(unit, known)) return true;
            return false;
        }
        for (auto known : {"ms"sv, "s"sv, "m"sv, "h"sv, "d"sv, "w"sv, "min"sv, "sec"sv, "secs"sv, "k"sv, "kb"sv,
                           "mb"sv, "gb"sv, "kib"sv, "mib"sv, "gib"sv})
            if (util::ascii_iequal(unit, known)) return true;
    }
    return false;
}

// A value that names where a secret is rather than holding it: a path from
// the root, the home or the working folder, or a file name with its extension.
bool looks_like_path(std::string_view word) {
    if (word.starts_with('/') || word.starts_with("./") || word.starts_with("../") || word.starts_with("~/") ||
        word.starts_with("$HOME/") || word.starts_with("${"))
        return true;
    if (word.size() >= 3 && is_alpha(word[0]) && word[1] == ':' && (word[2] == '\\' || word[2] == '/')) return true;
    const std::size_t dot = word.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = word.substr(dot + 1);
    for (auto known : {"txt"sv, "pem"sv, "key"sv, "json"sv, "yaml"sv, "yml"sv, "env"sv, "ini"sv, "cfg"sv, "conf"sv,
                       "toml"sv, "xml"sv, "p12"sv, "pfx"sv, "jks"sv, "crt"sv, "asc"sv, "gpg"sv, "enc"sv, "age"sv})
        if (ext == known)
            return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(dot),
                               [](char c) { return is_name_char(c) || c == '/'; });
    return false;
}

bool is_reference_or_placeholder(std::string_view word) {
    if (word.empty()) return true;
    if (word[0] == '$')
        return word.size() > 1 && (is_alpha(word[1]) || is_digit(word[1]) || word[1] == '_' || word[1] == '{' || word[1] == '(');
    // A query's bound parameter ("password = ?", "token = :token").
    if (word == "?" || (word.size() > 1 && word[0] == ':' && is_alpha(word[1]) &&
                        std::all_of(word.begin() + 1, word.end(), [](char c) { return is_alnum(c) || c == '_'; })))
        return true;
    // A secret shown masked but for its prefix ("gho_****", "sk-proj-****").
    if (word.size() > 3 && word.back() == '*' && word[word.size() - 2] == '*' && word[word.size() - 3] == '*' &&
        word.find_last_not_of('*') < 12)
        return true;
    // A display that hides all but the last characters ("****************QX7K").
    if (const auto shown = word.find_first_not_of('*');
        shown != std::string_view::npos && shown >= 4 && word.size() - shown <= 4 &&
        std::all_of(word.begin() + static_cast<std::ptrdiff_t>(shown), word.end(), is_alnum))
        return true;
    // A logger's filter mark ("[FILTERED]", "[REDACTED]").
    if (word.size() > 2 && word.front() == '[' && word.back() == ']' &&
        std::all_of(word.begin() + 1, word.end() - 1, is_upper))
        return true;
    // A header's name given as the value ("apiKeyHeader: \"X-Api-Key\"").
    if (word.size() > 3 && word.starts_with("X-") && is_upper(word[2]) &&
        std::all_of(word.begin() + 2, word.end(), [](char c) { return is_alpha(c) || c == '-'; }))
        return true;
    if (word.size() > 2 && word.front() == '%' && word.back() == '%') return true;
    if (word.size() > 2 && word.front() == '<' && word.back() == '>') return true;
    if (std::all_of(word.begin(), word.end(), [](char c) { return c == '*' || c == '.'; })) return true;
    if (word.size() >= 3 && std::all_of(word.begin(), word.end(), [](char c) { return c == 'x' || c == 'X'; }))
        return true;
    // A template's expression ("{{ .Values.db.password }}", "{{ vault_db_password }}").
    if (word.size() >= 2 && word[0] == '{' && word[1] == '{') return true;
    // An interpolated string's placeholder ("f\"Bearer {token}\"", "$\"{apiKey}\"", "format!(\"{key}\")").
    if (word.size() > 2 && word.front() == '{' && word.back() == '}' && (is_alpha(word[1]) || word[1] == '_')) {
        const std::string_view inner = word.substr(1, word.size() - 2);
        if (std::all_of(inner.begin(), inner.end(), [](char c) { return is_alnum(c) || c == '_' || c == '.'; }) ||
            is_reference_or_placeholder(inner))
            return true;
    }
    // The name of a secret object kept elsewhere ("existingSecret: db-credentials").
    if (is_lower(word[0])) {
        bool dashed = false, kebab = true;
        for (char c : word) {
            dashed = dashed || c == '-';
            kebab = kebab && (is_lower(c) || is_digit(c) || c == '-');
        }
        if (dashed && kebab && classify_name(word) != NameKind::None) return true;
    }
    if (const std::size_t scheme = word.find("://"); scheme != std::string_view::npos && scheme > 0) {
        const std::string_view rest = word.substr(scheme + 3);
        return rest.substr(0, rest.find('/')).find('@') == std::string_view::npos;
    }
    // "os.getenv(" and "settings.DB_PASSWORD": identifiers joined by dots,
    // each letters with at most trailing digits; a call's name before "(" or
    // a subscript's before "[" ("request.form[", "timedelta(minutes=5").
    std::string_view ref = word;
    while (!ref.empty() && (ref[0] == '[' || ref[0] == '(')) ref.remove_prefix(1);
    bool called = false;
    std::size_t open = 0;
    while (open < ref.size() && ref[open] != '(' && ref[open] != '[') ++open;
    if (open < ref.size() && open > 0) {
        const std::string_view args = ref.substr(open + 1), callee = ref.substr(0, open);
        const bool dotted = callee.find('.') != std::string_view::npos;
        // A function's name ("make_password", "sha256") called on a variable ("raw"), unlike "Pa(ss".
        const bool function = callee.size() >= 3 && std::all_of(callee.begin(), callee.end(), [](char c) {
            return is_lower(c) || is_digit(c) || c == '_';
        }) && !args.empty() && is_lower(args[0]) && std::all_of(args.begin(), args.end(), [](char c) {
            return is_lower(c) || c == '_' || c == '(' || is_digit(c);
        }) && (args.find('(') != std::string_view::npos || std::none_of(args.begin(), args.end(), is_digit));
        if (function) return true;
        // A function called on a bound parameter ("crypt($1", "md5(?").
        if (callee.size() >= 3 && !args.empty() && (args[0] == '$' || args[0] == '?' || args[0] == ':') &&
            std::all_of(callee.begin(), callee.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }) &&
            is_reference_or_placeholder(args.substr(0, args.find_first_of(",)"))))
            return true;
        called = args.empty() || args == ")" || dotted || (ref[open] == '(' && args.find('=') != std::string_view::npos);
        if (!called) return false;
        ref = callee;
    }
    if (ref.empty()) return false;
    std::size_t dots = 0;
    for (std::size_t start = 0; start <= ref.size();) {
        std::size_t end = ref.find('.', start);
        if (end == std::string_view::npos) end = ref.size();
        std::string_view part = ref.substr(start, end - start);
        // Optional chaining ("req.headers.authorization?.split("), TypeScript's non-null mark ("process.env.X!").
        if (end < ref.size() && part.ends_with('?')) part.remove_suffix(1);
        if (end == ref.size() && dots > 0 && part.ends_with('!')) part.remove_suffix(1);
        if (part.empty() || !(is_alpha(part[0]) || part[0] == '_')) return false;
        std::size_t k = 0;
        while (k < part.size() && (is_alpha(part[k]) || part[k] == '_')) ++k;
        while (k < part.size() && is_digit(part[k])) ++k;
        if (k != part.size()) return false;
        if (end == ref.size()) break;
        ++dots;
        start = end + 1;
    }
    return dots > 0 || called;
}

bool reads_as_prose(std::string_view after) {
    std::size_t k = 0;
    for (int words = 0; words < 2; ++words) {
        const std::size_t blank = k;
        while (k < after.size() && (after[k] == ' ' || after[k] == '\t')) ++k;
        if (k == blank) return false;
        const std::size_t start = k;
        while (k < after.size() && is_lower(after[k])) ++k;
        if (k - start < 2) return false;
        if (k < after.size() && std::string_view(",.;").find(after[k]) != std::string_view::npos) ++k;
        if (k < after.size() && !(after[k] == ' ' || after[k] == '\t' || after[k] == '\r' || after[k] == '\n' ||
                                  after[k] == '"'))
            return false;
    }
    return true;
}

bool is_task_name(std::string_view text, std::size_t b) {
    std::size_t e = b;
    if (e == 0 || !is_blank(text[e - 1])) return false;
    while (e > 0 && is_blank(text[e - 1])) --e;
    std::size_t s = e;
    while (s > 0 && e - s < 16 && !is_space(text[s - 1]) && text[s - 1] != '/') --s;
    const std::string_view runner = text.substr(s, e - s);
    for (auto known : {"rails"sv, "rake"sv, "mix"sv, "artisan"sv})
        if (runner == known) return true;
    return false;
}

bool is_cmdlet_name(std::string_view word) {
    const std::size_t dash = word.find('-');
    if (dash == std::string_view::npos || dash + 2 > word.size() || !is_upper(word[dash + 1])) return false;
    const std::string_view noun = word.substr(dash + 1);
    if (!std::all_of(noun.begin(), noun.end(), is_alpha)) return false;
    for (auto verb : {"Get"sv, "Set"sv, "New"sv, "Read"sv, "ConvertTo"sv, "ConvertFrom"sv, "Import"sv, "Export"sv,
                      "Invoke"sv, "Protect"sv, "Unprotect"sv})
        if (util::ascii_iequal(word.substr(0, dash), verb)) return true;
    return false;
}

bool is_coined_word(std::string_view word) {
    while (!word.empty() && std::string_view(".,;:!?)").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    if (word.size() < 4 || std::none_of(word.begin(), word.end(), is_alnum)) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (is_digit(word[k]) || !is_alnum(word[k]) || (k > 0 && is_lower(word[k - 1]) && is_upper(word[k]))) return true;
    return false;
}

bool is_size_unit(std::string_view word) {
    while (!word.empty() && std::string_view(".,;)\"'\\").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    for (auto unit : {"bytes"sv, "byte"sv, "B"sv, "KB"sv, "KiB"sv, "chars"sv, "characters"sv, "bits"sv, "digits"sv,
                      "letters"sv, "words"sv, "tokens"sv, "ms"sv, "s"sv, "sec"sv, "seconds"sv, "min"sv, "minutes"sv,
                      "hours"sv, "days"sv})
        if (util::ascii_iequal(word, unit)) return true;
    return false;
}

bool is_number(std::string_view word) {
    if (word.starts_with('-') || word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || word.size() > 20) return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return is_digit(c) || c == '.'; }) && is_digit(word[0]);
}

bool is_prose_word(std::string_view word) {
    while (!word.empty() && std::string_view(".,;:!?)").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    static constexpr std::array<std::string_view, 63> kWords = {
        "is",      "are",   "was",     "were",    "be",      "been",     "not",     "has",   "have",   "had",
        "must",    "should", "will",   "would",   "can",     "cannot",   "could",   "may",   "might",  "missing",
        "set",     "expired", "invalid", "valid", "and",     "or",       "the",     "a",     "an",     "to",
        "for",     "from",  "in",      "of",      "at",      "by",       "with",    "without", "as",   "if",
        "then",    "else",  "when",    "variable", "value",  "found",    "into",    "via",   "using",  "instead",
        "before",  "after", "see",     "also",    "does",    "do",       "did",     "needs",   "pair",   "updated",
        "environment", "variables", "import"};
    if (word.empty()) return true;
    for (auto known : kWords)
        if (util::ascii_iequal(word, known)) return true;
    return false;
}

bool is_auth_scheme(std::string_view word) {
    for (auto scheme : {"bearer"sv, "basic"sv, "token"sv, "digest"sv, "negotiate"sv})
        if (util::ascii_iequal(word, scheme)) return true;
    return false;
}

}  // namespace orvik::sanitize::detail
