// The secret scan: name and value pairs, sibling fields, tags, URL user-info, connection strings and token
// formats; values and program options are read in scan_values.cpp and scan_options.cpp.
#include "sanitize/secret_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "sanitize/char_class.hpp"
#include "sanitize/other_languages.hpp"
#include "sanitize/placeholder.hpp"
#include "sanitize/secret_scanner.hpp"
#include "util/ascii.hpp"

namespace orvik::sanitize::detail {
namespace {

bool is_sibling_name(std::string_view name) {
    return util::ascii_iequal(name, "name") || util::ascii_iequal(name, "key") || util::ascii_iequal(name, "keyname");
}

}  // namespace

// Inlined into run's loop, which runs it at most bytes: as a call it saved and
// restored its registers every time. Only this step: its callees stay calls.
[[gnu::always_inline]] inline std::size_t SecretScan::step(std::size_t i) {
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

void SecretScan::run() {
    std::size_t i = 0;
    while (i < n_) i = step(i);
}

// A line break or a shell separator ends the command whose options are read.
void SecretScan::end_command() {
    if (active_ && active_->operands == Operands::Last && operands_ == 1) add(last_operand_.begin, last_operand_.end);
    settings_command_ = false;
    basic_words_ = 0;
    program_ = active_ = nullptr;
    awaiting_sub_ = false;
    operands_ = 0;
    batch_ = false;
}

void SecretScan::add(std::size_t begin, std::size_t end) {
    if (end > begin) ranges_.push_back({begin, end});
}

// The end of the line holding `from`: found once per line, however often asked.
std::size_t SecretScan::line_end(std::size_t from) {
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
std::size_t SecretScan::line_start(std::size_t at) {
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

// A password prompt's echo ("Password for 'https://bob@host': X"): the
// prompt's words come before on the same line. Each byte of a line is
// read once however many pairs ask.
bool SecretScan::is_prompt_line(std::size_t p) {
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
std::size_t SecretScan::pair(std::size_t p) {
    const char sep = t_[p];
    if (sep == ':' && p + 3 < n_ && (t_[p + 1] == '-' || t_[p + 1] == '"') && !is_space(t_[p - (p > 0)]))
        glued_option(p);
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
        // "Passwort lautet: X", "mot de passe : X", "Contraseña: X".
        if (name.size() <= 12 && named_in_other_language(t_, p)) return value(v, NameKind::Value, '\0', after, sep);
        return p + 1;
    }
    if (sep == ':' && j > 0 && t_[j - 1] == ':' && is_resource_name_field(t_, j)) return p + 1;
    // "PASS: test_x" is a test runner's verdict; "pass:X" (openssl) a password.
    if (sep == ':' && after < n_ && is_space(t_[after]) && (same(name, "PASS") || same(name, "Pass")))
        return p + 1;
    if (sep == ':' && after < n_ && !is_space(t_[after]) && is_task_name(t_, j)) return p + 1;
    char opener = '\0';
    if (j > 0 && is_quote(t_[j - 1])) opener = t_[j - 1];
    // The string that holds the name ends after the separator: a prompt in code ("read -p \"Password: \" VAR").
    if (sep == ':' && opener != '\0' && !quoted_name && v + 1 < n_) {
        const std::size_t close = t_[v] == '\\' && j > 1 && t_[j - 2] == '\\' ? v + 1 : v;
        if (t_[close] == opener && close + 1 < n_ && (is_blank(t_[close + 1]) || t_[close + 1] == ')')) return p + 1;
    }
    pair_name_ = name;
    const std::size_t next = value(v, kind, opener, after, sep, qualified);
    pair_name_ = {};
    return next;
}

// A "name" or "key" field: when its value names a secret ("DB_PASSWORD",
// "/prod/db/password", "db.password") or the field is Azure's "keyName",
// the "value" field or element content that follows soon is the secret.
void SecretScan::sibling(std::string_view field, std::size_t v) {
    sibling_until_ = 0;
    const Range r = peek_value(v);
    std::string_view named = t_.substr(r.begin, r.end - r.begin);
    if (const std::size_t slash = named.rfind('/'); slash != std::string_view::npos) named.remove_prefix(slash + 1);
    if (util::ascii_iequal(field, "keyname") || classify_name(named) != NameKind::None)
        sibling_until_ = r.end + kSiblingWindow;
}

// "<password>value</password>", and "<entry key=\"db.password\">value</entry>".
std::size_t SecretScan::tag(std::size_t p) {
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
std::size_t SecretScan::url(std::size_t p) {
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
    url_path_tokens(authority, word);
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

namespace {

// A path segment a URL names as a token ("t" of conda's "/t/<token>/", "token",
// "api_key", "secret").
bool names_token_segment(std::string_view seg) {
    if (seg == "t") return true;
    return seg.size() <= 24 && classify_name(seg) == NameKind::Value;
}

bool is_uuid(std::string_view seg) {
    if (seg.size() != 36) return false;
    for (std::size_t k = 0; k < seg.size(); ++k) {
        const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
        const char c = seg[k];
        const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

// A segment that reads as a token: long, of token characters, letters and
// digits, and no slug of words ("how-to-install-v2", a forum's topic).
bool token_like_segment(std::string_view seg) {
    if (seg.size() < 6 || seg.size() > 256 || is_uuid(seg)) return false;
    bool letter = false;
    bool digit = false;
    int parts = 1;
    int word_parts = 0;
    std::size_t word = 0;  // lower-case letters of the part so far, npos once it holds another
    for (const char c : seg) {
        if (!is_token_char(c)) return false;
        letter = letter || is_alpha(c);
        digit = digit || is_digit(c);
        if (c == '-') {
            ++parts;
            word_parts += word >= 3 && word != std::string_view::npos ? 1 : 0;
            word = 0;
        } else if (word != std::string_view::npos) {
            word = is_lower(c) ? word + 1 : std::string_view::npos;
        }
    }
    word_parts += word >= 3 && word != std::string_view::npos ? 1 : 0;
    if (parts >= 2 && 2 * word_parts >= parts) return false;
    return letter && digit;
}

}  // namespace

// A token as a URL's path segment, under a segment that names it
// ("/conda/t/<token>/linux-64/"). Commit hashes, UUIDs, digests and file names
// stay: the segment before them names no secret, or they are no token.
void SecretScan::url_path_tokens(std::size_t authority, std::string_view word) {
    const std::size_t path = word.find('/');
    if (path == std::string_view::npos || path > word.find_first_of("?#")) return;
    std::string_view before;
    std::size_t start = path + 1;
    while (start <= word.size()) {
        std::size_t end = word.find_first_of("/?#", start);
        if (end == std::string_view::npos) end = word.size();
        const std::string_view seg = word.substr(start, end - start);
        if (!before.empty() && names_token_segment(before) && token_like_segment(seg) &&
            !placeholder_at(t_, authority + start))
            add(authority + start, authority + end);
        if (end >= word.size() || word[end] != '/') return;
        before = seg;
        start = end + 1;
    }
}

std::size_t SecretScan::token(std::size_t i) {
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
        // A token shown masked but for its prefix ("sk-proj-****") stays.
        if (end + 2 < n_ && t_[end] == '*' && t_[end + 1] == '*' && t_[end + 2] == '*') return end;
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
std::size_t SecretScan::oracle_url(std::size_t from) {
    std::size_t k = from;
    while (k < n_ && is_alnum(t_[k])) ++k;
    if (k >= n_ || t_[k] != ':') return from;
    return user_pass_at(k + 1);
}

// "user/password@db" at `w`: the password is masked; returns where the scan goes on.
std::size_t SecretScan::user_pass_at(std::size_t w) {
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
void SecretScan::bearer_value(std::size_t v) {
    const std::size_t limit = std::min(n_, v + kLookAhead);
    while (v < limit && is_space(t_[v])) ++v;
    std::size_t end = v;
    while (end < n_ && !is_space(t_[end])) ++end;
    // A variable or an interpolated placeholder ("$\"Bearer {token}\"", "Bearer $TOKEN") is a reference.
    std::size_t raw_end = end;
    while (raw_end > v && std::string_view("\"'`\\);,").find(t_[raw_end - 1]) != std::string_view::npos) --raw_end;
    if (v < raw_end && (t_[v] == '{' || t_[v] == '$') && is_reference_or_placeholder(t_.substr(v, raw_end - v))) return;
    while (v < end && !is_token_char(t_[v])) ++v;
    while (end > v && !is_token_char(t_[end - 1])) --end;
    // A challenge's parameter ('WWW-Authenticate: Bearer realm="api"') is no credential.
    const std::string_view credential = t_.substr(v, end - v);
    if (credential.find("=\"") != std::string_view::npos || credential.find("=\\\"") != std::string_view::npos) return;
    if (v < end && !is_placeholder_name(t_.substr(v, end - v))) add(v, end);
}

// A 40-character secret access key near its key id ("AKIA... wJalr...").
void SecretScan::aws_secret_near(std::size_t begin, std::size_t end) {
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
std::size_t SecretScan::webhook(std::size_t path) {
    std::size_t end = path;
    while (end < n_ && !is_space(t_[end]) && std::string_view("\"'`<>)?#").find(t_[end]) == std::string_view::npos)
        ++end;
    const std::size_t slash = t_.substr(path, end - path).find('/');
    if (slash == std::string_view::npos) return end;
    if (!placeholder_at(t_, path + slash + 1)) add(path + slash + 1, end);
    return end;
}

// A .pgpass line: "host:port:database:user:password", also as the text of a quoted string.
void SecretScan::pgpass_line(std::size_t i, std::size_t end) {
    while (end > i && (is_quote(t_[end - 1]) || t_[end - 1] == '}' || t_[end - 1] == ']' || t_[end - 1] == ',')) --end;
    if (const std::size_t quote = t_.substr(i, end - i).find_last_of("\"'"); quote != std::string_view::npos)
        i += quote + 1;
    if (i >= end) return;
    // Four colons, or grep's "file:" or "file:line:" before the line's five fields.
    std::array<std::size_t, 6> colons{};
    std::size_t count = 0;
    for (std::size_t k = i; k < end; ++k)
        if (t_[k] == ':' && (k == i || t_[k - 1] != '\\')) {
            if (count == colons.size()) return;
            colons[count++] = k;
        }
    if (count < 4) return;
    const std::size_t first = count - 4;
    if (first == 2) {
        const std::string_view line = t_.substr(colons[0] + 1, colons[1] - colons[0] - 1);
        if (line.empty() || !std::all_of(line.begin(), line.end(), is_digit)) return;
    }
    const std::size_t host = first == 0 ? i : colons[first - 1] + 1;
    if (colons[first] == host) return;
    const std::string_view port = t_.substr(colons[first] + 1, colons[first + 1] - colons[first] - 1);
    if (!(port == "*" || (!port.empty() && std::all_of(port.begin(), port.end(), is_digit)))) return;
    if (!placeholder_at(t_, colons[first + 3] + 1)) add(colons[first + 3] + 1, end);
}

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
