// Known secrets, private key blocks, and the words that wrap a secret in percent escapes or base64.
#include "sanitize/secret_steps.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "sanitize/char_class.hpp"
#include "sanitize/decoded_text.hpp"
#include "sanitize/other_languages.hpp"
#include "sanitize/placeholder.hpp"
#include "sanitize/proximity.hpp"
#include "sanitize/rule_set.hpp"
#include "sanitize/secret_names.hpp"
#include "sanitize/secret_scan.hpp"
#include "sanitize/split_lines.hpp"
#include "util/ascii.hpp"
#include "util/replace.hpp"
#include "util/utf8.hpp"

namespace orvik::sanitize::detail {

// A key that is the start of a longer token ("sk-e2e" in "sk-e2etoken...")
// would otherwise leave a tail that no longer looks like one.
void mask_known_secrets(std::string& text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty() || text.find(secret) == std::string::npos) continue;
        text = util::replace_occurrences(text, secret, "<ENV_VALUE>",
                                         {.grows = is_token_char,
                                          .grow_left = is_token_char(secret.front()),
                                          .grow_right = is_token_char(secret.back())});
    }
}

namespace {

// A key block's label: capitals, digits and spaces holding "KEY" ("RSA PRIVATE
// KEY", "PGP PRIVATE KEY BLOCK", "SSH2 ENCRYPTED PRIVATE KEY"), but no public key.
bool is_secret_key_label(std::string_view label) {
    // OpenVPN's static keys ("OpenVPN Static key V1") are written in mixed case.
    if (label.starts_with("OpenVPN Static key")) return true;
    return label.find("KEY") != std::string_view::npos && label.find("PUBLIC") == std::string_view::npos &&
           std::all_of(label.begin(), label.end(), [](char c) { return is_upper(c) || is_digit(c) || c == ' '; });
}

// From "-----BEGIN <label>-----" (PEM) or "---- BEGIN <label> ----" (SSH2) to
// the end of its END line, or of the text when the block was cut off.
void key_block_spans(std::string_view text, std::vector<SecretSpan>& out) {
    std::size_t pos = 0;
    while ((pos = text.find("BEGIN ", pos)) != std::string_view::npos) {
        const std::string_view before = text.substr(0, pos);
        const bool pem = before.ends_with("-----");
        const bool ssh2 = !pem && before.ends_with("---- ");
        const std::size_t label = pos + 6;
        if (!pem && !ssh2) {
            pos = label;
            continue;
        }
        // A label closes on its own line and is short: searched no further, so
        // a "BEGIN " that never closes costs no scan to the text's end.
        constexpr std::size_t kLongestLabel = 64;
        const std::string_view dashes = pem ? "-----" : " ----";
        const std::string_view rest = text.substr(label, kLongestLabel + dashes.size());
        // Its line's end read byte by byte: find_first_of searches its set once per byte.
        std::size_t line_end = 0;
        while (line_end < rest.size() && rest[line_end] != '\r' && rest[line_end] != '\n') ++line_end;
        const std::size_t found = rest.substr(0, line_end).find(dashes);
        const std::size_t close = found == std::string_view::npos ? found : label + found;
        if (close == std::string_view::npos || !is_secret_key_label(text.substr(label, close - label))) {
            pos = label;
            continue;
        }
        const std::size_t start = pos - 5;
        std::size_t end = text.size();
        if (std::size_t footer = text.find(pem ? "-----END " : "---- END ", close + 5); footer != std::string_view::npos) {
            std::size_t footer_close = text.find(pem ? "-----" : "----", footer + 9);
            if (footer_close != std::string_view::npos) end = footer_close + (pem ? 5 : 4);
        }
        out.push_back({start, end});
        pos = end;
    }
    // PuTTY key files: the private lines and their MAC; the public half stays.
    pos = 0;
    while ((pos = text.find("Private-Lines:", pos)) != std::string_view::npos) {
        std::size_t end = text.size();
        if (std::size_t mac = text.find("Private-MAC:", pos); mac != std::string_view::npos) {
            end = text.find_first_of("\r\n", mac);
            if (end == std::string_view::npos) end = text.size();
        }
        out.push_back({pos, end});
        pos = end;
    }
}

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
    std::vector<SecretSpan> words;
    // The first '%' at or after the word: most texts hold few, so most words are not searched.
    auto next_percent = [&](std::size_t from) {
        const void* found = std::memchr(text.data() + from, '%', text.size() - from);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
    };
    std::size_t percent = next_percent(0);
    for (std::size_t pos = 0; pos < text.size();) {
        if (is_space(text[pos])) {
            ++pos;
            continue;
        }
        const std::size_t end = word_end(text, pos);
        if (percent < pos) percent = next_percent(pos);
        // Only a word with an escape or a run of 16 base64 digits can decode to anything.
        if (end - pos >= 16 || percent < end) {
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

// How many levels of escaping are read through ("{\\\"password\\\": ...}" is two).
constexpr int kDecodeLevels = 3;

// The spans every rule finds in a text as it stands.
void judge_text(std::string_view text, std::vector<SecretSpan>& spans) {
    if (text.find("BEGIN ") != std::string_view::npos || text.find("Private-Lines:") != std::string_view::npos)
        key_block_spans(text, spans);
    for (const auto& span : rule_set_findings(text)) spans.push_back(span);
    scan_secret_spans(text, spans);
    proximity_spans(text, spans);
    split_line_spans(text, spans);
    other_language_spans(text, spans);
}

// A member whose name says secret and whose object maps hosts to their
// secrets (composer's {"github-oauth": {"github.com": "X"}}): each host's string.
void host_members(std::string_view text, std::size_t name_end, std::size_t brace, std::vector<SecretSpan>& spans) {
    constexpr std::size_t kLongestName = 40;
    const std::size_t open = text.rfind('"', name_end - 1);
    if (open == std::string_view::npos || name_end - open - 1 > kLongestName) return;
    const std::string_view name = text.substr(open + 1, name_end - open - 1);
    if (!name.ends_with("oauth") && classify_name(name) == NameKind::None) return;
    for (std::size_t k = brace + 1; k < text.size() && text[k] != '}' && text[k] != '{';) {
        const std::size_t host_open = text.find('"', k);
        if (host_open == std::string_view::npos) return;
        const std::size_t name_close = text.find('"', host_open + 1);
        if (name_close == std::string_view::npos) return;
        const std::string_view host = text.substr(host_open + 1, name_close - host_open - 1);
        std::size_t v = name_close + 1;
        while (v < text.size() && (text[v] == ' ' || text[v] == ':')) ++v;
        if (v >= text.size() || text[v] != '"' || host.find('.') == std::string_view::npos ||
            host.find(' ') != std::string_view::npos)
            return;
        const std::size_t close = text.find('"', v + 1);
        if (close == std::string_view::npos) return;
        // A secret is one word: a text of words under a host ("Reset your password") is a message.
        if (close > v + 1 && std::memchr(text.data() + v + 1, ' ', close - v - 1) == nullptr)
            spans.push_back({v + 1, close});
        k = close + 1;
        while (k < text.size() && (text[k] == ' ' || text[k] == ',' || text[k] == '\n')) ++k;
    }
}

// The string values of JSON members ("msg":"…") that hold words or escapes,
// judged as texts of their own, as written and decoded once: a log line's
// message holds what a plain text would ("requirepass X", a heredoc, a
// configuration line), which the line around it hides from the forms that
// read whole lines. Each string is judged once, so the cost stays linear.
void judge_json_strings(std::string_view text, std::vector<SecretSpan>& spans) {
    for (std::size_t at = text.find("\":"); at != std::string_view::npos; at = text.find("\":", at)) {
        const std::size_t name_end = at;
        std::size_t q = at + 2;
        while (q < text.size() && text[q] == ' ') ++q;
        at = q;
        if (q < text.size() && text[q] == '{') {
            host_members(text, name_end, q, spans);
            continue;
        }
        if (q >= text.size() || text[q] != '"') continue;
        // A member the line forms do not find by a hint word ("device_code").
        if (name_end >= 12 && text[name_end - 12] == '"' && util::ascii_iequal(text.substr(name_end - 11, 11), "device_code")) {
            const std::size_t close = text.find('"', q + 1);
            if (close != std::string_view::npos && close > q + 1) spans.push_back({q + 1, close});
        }
        std::size_t e = q + 1;
        bool words = false;
        for (; e < text.size() && text[e] != '"' && text[e] != '\n'; ++e) {
            if (text[e] == '\\') {
                words = true;
                ++e;
            } else if (text[e] == ' ') {
                words = true;
            }
        }
        at = e;
        if (e >= text.size() || text[e] != '"' || !words) continue;
        const std::string_view inner = text.substr(q + 1, e - q - 1);
        std::vector<SecretSpan> found;
        judge_text(inner, found);
        if (const auto decoded = decode_once(inner)) {
            std::vector<SecretSpan> meant;
            judge_text(decoded->text, meant);
            for (const auto& span : meant) found.push_back(decoded->source_span(span));
        }
        for (const auto& span : found) spans.push_back({span.begin + q + 1, span.end + q + 1});
    }
}

void judge(std::string_view text, std::vector<SecretSpan>& spans) {
    judge_text(text, spans);
    judge_json_strings(text, spans);
}

// The rules, over the text as it stands and as its writer meant it (each
// level of decoding judged, the findings mapped back onto the text); the
// known secrets first, as "<ENV_VALUE>". Nothing when they mask nothing.
std::optional<std::string> mask_direct(std::string_view text, const std::vector<std::string>& secrets) {
    std::optional<std::string> known;
    for (const auto& secret : secrets)
        if (!secret.empty() && (known ? std::string_view(*known) : text).find(secret) != std::string_view::npos) {
            if (!known) known.emplace(text);
            mask_known_secrets(*known, {secret});
        }
    const std::string_view view = known ? std::string_view(*known) : text;
    std::vector<SecretSpan> spans;
    judge(view, spans);
    auto level = decode_once(view);
    for (int depth = 0; level && depth < kDecodeLevels; ++depth) {
        std::vector<SecretSpan> found;
        judge(level->text, found);
        // A known secret split by an invisible character or written as escapes.
        for (const auto& secret : secrets)
            for (std::size_t at = level->text.find(secret); !secret.empty() && at != std::string::npos;
                 at = level->text.find(secret, at + secret.size()))
                found.push_back({at, at + secret.size()});
        for (const auto& span : found) spans.push_back(level->source_span(span));
        if (auto words = shell_unquoted(level->text)) {
            std::vector<SecretSpan> unquoted;
            judge(words->text, unquoted);
            words->compose(*level);
            for (const auto& span : unquoted) spans.push_back(words->source_span(span));
        }
        auto next = decode_once(level->text);
        if (!next) break;
        next->compose(*level);
        level = std::move(next);
    }
    // A command's words as the shell passes them, so a quote splice hides no name from its value.
    if (const auto words = shell_unquoted(view)) {
        std::vector<SecretSpan> found;
        judge(words->text, found);
        for (const auto& span : found) spans.push_back(words->source_span(span));
    }
    if (auto masked = mask_spans(view, std::move(spans))) return masked;
    return known;
}

}  // namespace

std::optional<std::string> mask_secrets_in(std::string_view text, const std::vector<std::string>& secrets) {
    auto direct = mask_direct(text, secrets);
    if (auto encoded = mask_encoded_forms(direct ? std::string_view(*direct) : text, secrets, 0)) return encoded;
    return direct;
}

}  // namespace orvik::sanitize::detail
