// The sanitiser: placeholder replacement, private key blocks, and the URL, e-mail and secret word passes.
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

// Compared against the lower-cased start of a token.
constexpr std::array<std::string_view, 13> kTokenPrefixes = {
    "sk-", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "bearer", "xoxa-", "xoxb-", "xoxp-", "xoxr-", "xoxs-",
};
// Keys whose value is masked in "key=value" and "key: value" (compared in lower case).
constexpr std::array<std::string_view, 6> kSecretKeys = {"password", "passwd", "secret", "token", "api_key", "apikey"};
// The names inside our own placeholders, which a later pass must leave alone.
constexpr std::array<std::string_view, 7> kPlaceholderNames = {"PROJECT", "HOME",  "TMP",   "ENV_VALUE",
                                                               "QUERY",   "EMAIL", "SECRET"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_token_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '.' || c == '-'; }

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    text = util::replace_occurrences(text, needle, with);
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

bool is_aws_key_id(std::string_view token) {
    if (token.size() < 20 || !token.starts_with("AKIA")) return false;
    return std::all_of(token.begin() + 4, token.begin() + 20,
                       [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); });
}

bool starts_like_a_secret(std::string_view token) {
    const std::string lower = util::ascii_lower(token.substr(0, 11));
    for (auto prefix : kTokenPrefixes)
        if (std::string_view(lower).starts_with(prefix)) return true;
    return is_aws_key_id(token);
}

bool is_json_web_token(std::string_view token) {
    return token.starts_with("eyJ") && std::count(token.begin(), token.end(), '.') >= 2;
}

// The word without leading and trailing characters other than letters, digits, '-' and '_'.
std::string_view core_of(std::string_view word) {
    std::size_t begin = 0, end = word.size();
    while (begin < end && !is_token_char(word[begin])) ++begin;
    while (end > begin && !is_token_char(word[end - 1])) --end;
    return word.substr(begin, end - begin);
}

bool is_placeholder_name(std::string_view core) {
    return std::find(kPlaceholderNames.begin(), kPlaceholderNames.end(), core) != kPlaceholderNames.end();
}

// From "-----BEGIN ... PRIVATE KEY-----" to the end of its "-----END ...-----"
// line (or of the text, when the block was cut off).
void mask_private_key_blocks(std::string& text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    std::size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string::npos) {
        const std::size_t label = pos + kBegin.size();
        const std::size_t close = text.find("-----", label);
        if (close == std::string::npos) return;
        const std::string_view name = std::string_view(text).substr(label, close - label);
        const bool key_label = name.ends_with("PRIVATE KEY") && std::all_of(name.begin(), name.end(), [](char c) {
                                   return (c >= 'A' && c <= 'Z') || is_digit(c) || c == ' ';
                               });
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

struct MaskedWord {
    std::string text;
    // The word announced a secret that follows as the next word ("Bearer", "password:").
    bool masks_next = false;
    // The word ends in a key name ("api_key"), so "= value" may follow.
    bool ends_with_key = false;
};

// What the words before announced for the next one.
enum class Pending { None, Value, Separator };

// The length of the secret key that starts at `at` (compared in lower case), or 0.
std::size_t secret_key_at(std::string_view word, std::size_t at) {
    for (auto key : kSecretKeys) {
        if (word.size() - at < key.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < key.size() && same; ++k) {
            char c = word[at + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == key[k];
        }
        if (same) return key.size();
    }
    return 0;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// The values of "password=..."-style pairs inside the word.
MaskedWord mask_secret_pairs(std::string_view word) {
    MaskedWord out;
    out.text.reserve(word.size());
    std::size_t i = 0;
    while (i < word.size()) {
        const std::size_t key = secret_key_at(word, i);
        if (key == 0) {
            out.text += word[i++];
            continue;
        }
        std::size_t j = i + key;
        if (j < word.size() && is_quote(word[j])) ++j;
        if (j >= word.size() || (word[j] != '=' && word[j] != ':')) {
            out.text += word[i++];
            continue;
        }
        ++j;
        if (j < word.size() && is_quote(word[j])) ++j;
        std::size_t end = j;
        while (end < word.size() && std::string_view("\"'&,;)}]").find(word[end]) == std::string_view::npos) ++end;
        out.text.append(word.substr(i, j - i));
        if (end > j)
            out.text += kSecret;
        else if (end == word.size())
            out.masks_next = true;
        i = end;
    }
    std::string_view tail = word;
    if (!tail.empty() && is_quote(tail.back())) tail.remove_suffix(1);
    for (auto key : kSecretKeys)
        if (tail.size() >= key.size() && secret_key_at(tail, tail.size() - key.size()) == key.size())
            out.ends_with_key = true;
    return out;
}

// Tokens that look like access tokens, at the start of any run of token characters.
std::string mask_secret_tokens(std::string_view word, bool& last_is_bearer) {
    std::string out;
    out.reserve(word.size());
    std::size_t i = 0;
    last_is_bearer = false;
    while (i < word.size()) {
        if (!is_token_char(word[i])) {
            out += word[i++];
            continue;
        }
        std::size_t dotted = i;
        while (dotted < word.size() && (is_token_char(word[dotted]) || word[dotted] == '.')) ++dotted;
        std::size_t end = i;
        while (end < word.size() && is_token_char(word[end])) ++end;
        const std::string_view token = word.substr(i, end - i);
        if (is_json_web_token(word.substr(i, dotted - i))) {
            out += kSecret;
            i = dotted;
            last_is_bearer = false;
            continue;
        }
        last_is_bearer = util::ascii_iequal(token, "bearer");
        if (starts_like_a_secret(token))
            out += kSecret;
        else
            out += token;
        i = end;
    }
    return out;
}

MaskedWord mask_secrets(std::string_view word) {
    std::string text(word);
    bool masks_next = false;
    // A word that starts like a token is masked whole, keeping the punctuation around it.
    if (const std::string_view core = core_of(word); !core.empty() && starts_like_a_secret(core)) {
        masks_next = util::ascii_iequal(core, "bearer");
        replace_all(text, std::string(core), kSecret);
    }
    MaskedWord pairs = mask_secret_pairs(text);
    bool last_is_bearer = false;
    std::string tokens = mask_secret_tokens(pairs.text, last_is_bearer);
    return {std::move(tokens), masks_next || pairs.masks_next || last_is_bearer, pairs.ends_with_key};
}

// The word that follows "Bearer" or "password:": its core is the secret.
std::string mask_whole_word(std::string_view word) {
    const std::string_view core = core_of(word);
    if (core.empty() || is_placeholder_name(core)) return std::string(word);
    std::string text(word);
    replace_all(text, std::string(core), kSecret);
    return text;
}

std::string sanitize_word(std::string_view word, Pending& pending) {
    std::string text = sanitize_email_word(sanitize_url_query_word(word));
    const Pending before = std::exchange(pending, Pending::None);
    if (before == Pending::Value) {
        text = mask_whole_word(text);
    } else if (before == Pending::Separator) {
        // "api_key = value" and "api_key =value"
        if (text == "=" || text == ":") {
            pending = Pending::Value;
            return text;
        }
        if (text.starts_with('=') || text.starts_with(':')) text = text.substr(0, 1) + mask_whole_word(text.substr(1));
    }
    MaskedWord masked = mask_secrets(text);
    pending = masked.masks_next ? Pending::Value : masked.ends_with_key ? Pending::Separator : Pending::None;
    return std::move(masked.text);
}

enum class Spacing { Flatten, Keep };

// Every word through the word sanitisers; the white space between words is
// either kept as it stands or becomes one space (none at either end).
std::string sanitize_words(std::string_view text, Spacing spacing) {
    std::string out;
    out.reserve(text.size());
    Pending pending = Pending::None;
    std::size_t pos = 0, word_start = std::string::npos, gap_start = 0;
    auto flush = [&](std::size_t end) {
        if (word_start == std::string::npos) return;
        if (spacing == Spacing::Keep)
            out.append(text.substr(gap_start, word_start - gap_start));
        else if (!out.empty())
            out += ' ';
        out += sanitize_word(text.substr(word_start, end - word_start), pending);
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
    std::string text = util::from_utf8_lossy(input);
    mask_known_secrets(text, roots.secrets);
    mask_private_key_blocks(text);
    if (!roots.project_root.empty() && roots.project_root != ".") replace_all(text, roots.project_root, "<PROJECT>");
    if (roots.home && !roots.home->empty() && *roots.home != ".") replace_all(text, *roots.home, "<HOME>");
    replace_all(text, "/tmp", "<TMP>");
    for (const auto& value : roots.env_values) replace_all(text, value, "<ENV_VALUE>");
    return sanitize_words(text, Spacing::Flatten);
}

std::string redact_secrets(std::string_view input, const std::vector<std::string>& secrets) {
    std::string text = util::from_utf8_lossy(input);
    mask_known_secrets(text, secrets);
    mask_private_key_blocks(text);
    return sanitize_words(text, Spacing::Keep);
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
        const std::size_t authority = sep + 3;
        search = authority;
        if (start == sep) continue;
        const std::string scheme = util::ascii_lower(std::string_view(out).substr(start, sep - start));
        std::size_t authority_end = out.find_first_of("/?#", authority);
        if (authority_end == std::string::npos) authority_end = out.size();
        const std::size_t at = std::string_view(out).substr(authority, authority_end - authority).rfind('@');
        if (at != std::string_view::npos) {
            out.replace(authority, at, kSecret);
            authority_end = authority_end - at + kSecret.size();
        }
        search = authority_end;
        if (std::string_view(scheme).ends_with("http") || std::string_view(scheme).ends_with("https")) {
            if (std::size_t query = out.find('?', authority); query != std::string::npos) {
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

std::string sanitize_secret_word(std::string_view word) { return mask_secrets(word).text; }

}  // namespace orvik::diagnostics
