// The secret scan: name and value pairs, tags, URL user-info, token formats and the password options of clients.
#include "sanitize/secret_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "sanitize/char_class.hpp"
#include "sanitize/placeholder.hpp"
#include "sanitize/secret_names.hpp"
#include "util/ascii.hpp"

namespace orvik::sanitize::detail {
namespace {

using namespace std::string_view_literals;

// How far a rule looks for a value after a line break.
constexpr std::size_t kLookAhead = 256;
// How far from an AWS key id its secret key is looked for.
constexpr std::size_t kAwsWindow = 256;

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

}  // namespace

std::optional<std::string> scan_secrets(std::string_view text, const std::vector<SecretSpan>& found) {
    return SecretScan(text, found).run();
}

}  // namespace orvik::sanitize::detail
