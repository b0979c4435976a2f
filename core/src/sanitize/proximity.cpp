// The proximity rule, the credential-taking calls by argument position, and the structures that mark a secret.
#include "sanitize/proximity.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "sanitize/call_forms.hpp"
#include "sanitize/char_class.hpp"
#include "sanitize/name_hints.hpp"
#include "sanitize/placeholder.hpp"
#include "sanitize/secret_names.hpp"
#include "util/ascii.hpp"

namespace orvik::sanitize::detail {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t npos = std::string_view::npos;

bool is_identifier(std::string_view word) {
    return !word.empty() && (is_alpha(word[0]) || word[0] == '_') &&
           std::all_of(word.begin(), word.end(), [](char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; });
}

// A variable's name in capitals ("DB_PASSWORD"): as a quoted value it names the secret.
bool is_variable_name(std::string_view word) {
    return word.find('_') != npos &&
           std::all_of(word.begin(), word.end(), [](char c) { return is_upper(c) || is_digit(c) || c == '_'; });
}

class Proximity {
public:
    Proximity(std::string_view text, std::vector<SecretSpan>& out) : t_(text), n_(text.size()), out_(out) {}

    void run() {
        // A JSON Web Key's "kty" and the first "::add-mask::" both hold a 'k', which ordinary text holds
        // seldom: one search finds both.
        bool jwk = false;
        std::size_t first_mask = npos;
        for (const void* k = std::memchr(t_.data(), 'k', n_); k;) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(k) - t_.data());
            if (at + 2 < n_ && t_[at + 1] == 't' && t_[at + 2] == 'y') {
                jwk = true;
                break;
            }
            if (first_mask == npos && at >= 9 && t_[at - 1] == 's' && t_.substr(at - 9, 12) == "::add-mask::")
                first_mask = at - 9;
            k = at + 1 < n_ ? std::memchr(t_.data() + at + 1, 'k', n_ - at - 1) : nullptr;
        }
        // A JSON Web Key's members are single letters: such a text has every word of every line looked at.
        if (jwk) {
            for (std::size_t start = 0; start <= n_;) {
                const void* lf = start < n_ ? std::memchr(t_.data() + start, '\n', n_ - start) : nullptr;
                const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - t_.data()) : n_;
                line(start, end);
                start = end + 1;
            }
            return;
        }
        // Each pass goes once through the text, finding each line's ends once.
        for (std::size_t at = first_mask; at != npos; at = t_.find("::add-mask::", at + 12)) {
            set_line(at);
            add_mask(at);
        }
        ls_ = le_ = 0;
        for (const void* paren = std::memchr(t_.data(), '(', n_); paren;) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(paren) - t_.data());
            if (may_end_callee(at)) {
                set_line(at);
                call(at);
            }
            paren = at + 1 < n_ ? std::memchr(t_.data() + at + 1, '(', n_ - at - 1) : nullptr;
        }
        ls_ = le_ = 0;
        names_by_hint(0, n_);
    }

private:
    void add(std::size_t begin, std::size_t end) {
        if (end > begin && !placeholder_at(t_, begin)) out_.push_back({begin, end});
    }

    // The line [ls_, le_) that holds `at`: found once per line while `at` grows.
    void set_line(std::size_t at) {
        if (at >= ls_ && at < le_) return;
        const std::size_t floor = at >= le_ ? le_ : 0;
        const void* before = at > floor ? ::memrchr(t_.data() + floor, '\n', at - floor) : nullptr;
        const std::size_t start =
            before ? static_cast<std::size_t>(static_cast<const char*>(before) - t_.data()) + 1 : floor;
        const void* lf = std::memchr(t_.data() + at, '\n', n_ - at);
        ls_ = start;
        le_ = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - t_.data()) : n_;
        table_ = -1;
        line_has_tag_ = std::memchr(t_.data() + ls_, '<', le_ - ls_) != nullptr;
    }

    void add_mask(std::size_t at) {
        std::size_t stop = le_;
        while (stop > at + 12 && is_space(t_[stop - 1])) --stop;
        // A variable's value is masked when it runs ("echo \"::add-mask::$TOKEN\"").
        std::size_t word_end = at + 12;
        while (word_end < stop && !is_space(t_[word_end]) && !is_quote(t_[word_end]) && t_[word_end] != '\\') ++word_end;
        if (t_[at + 12 < n_ ? at + 12 : at] == '$' && is_reference_or_placeholder(t_.substr(at + 12, word_end - at - 12)))
            return;
        add(at + 12, stop);
    }

    // Every word of the line [start, end), for a JSON Web Key's text.
    void line(std::size_t start, std::size_t end) {
        ls_ = start;
        le_ = end;
        line_has_tag_ = true;
        table_ = -1;
        jwk_ = true;
        const std::string_view text = t_.substr(start, end - start);
        if (const std::size_t mask = text.find("::add-mask::"); mask != npos) add_mask(start + mask);
        for (std::size_t at = text.find("sensitive"); at != npos; at = text.find("sensitive", at + 9))
            sensitive(start + at);
        for (const void* paren = std::memchr(t_.data() + start, '(', end - start); paren;) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(paren) - t_.data());
            call(at);
            paren = at + 1 < end ? std::memchr(t_.data() + at + 1, '(', end - at - 1) : nullptr;
        }
        std::size_t tag_open = npos;
        for (std::size_t i = start; i < end;) {
            const char c = t_[i];
            if (c == '<') tag_open = i;
            if (c == '>') tag_open = npos;
            if (const std::size_t placeholder = placeholder_at(t_, i)) {
                i += placeholder;
                tag_open = npos;
                continue;
            }
            if (!(is_alnum(c) || c == '_') || (i > start && is_name_char(t_[i - 1]))) {
                ++i;
                continue;
            }
            std::size_t e = i;
            while (e < end && is_name_char(t_[e])) ++e;
            std::size_t name_end = e;
            while (name_end > i && (t_[name_end - 1] == '.' || t_[name_end - 1] == '-')) --name_end;
            const std::size_t next = name(i, name_end, tag_open);
            if (next > e) tag_open = npos;
            i = std::max(next, e);
        }
    }

    // The words of the line that hold a word of a secret's name, each looked at
    // once: most words of most lines hold none and are passed over.
    void names_by_hint(std::size_t from, std::size_t end) {
        for (std::size_t h = next_hint(from, end); h < end; h = next_hint(h, end)) {
            set_line(h);
            const std::size_t start = ls_;
            std::size_t b = h;
            while (b > start && h - b < kNameLimit && is_name_char(t_[b - 1])) --b;
            std::size_t e = h;
            while (e < le_ && is_name_char(t_[e])) ++e;
            // A builder's method (".password(\"X\")") is read from its name.
            if (t_[b] == '.' && e < le_ && t_[e] == '(') ++b;
            // An option ("--password") or a placeholder ("<SECRET>") is another rule's business.
            if (t_[b] == '-' || t_[b] == '.' || (b > start && placeholder_at(t_, b - 1)) || b < done_) {
                h = e;
                continue;
            }
            std::size_t name_end = e;
            while (name_end > b && (t_[name_end - 1] == '.' || t_[name_end - 1] == '-')) --name_end;
            if (name_end - b == 9 && t_.substr(b, 9) == "sensitive") {
                sensitive(b);
                h = done_ = e;
                continue;
            }
            h = done_ = std::max(name(b, name_end, kTagUnknown), e);
        }
    }

    // Where a word of a secret's name starts at or after `from` (any case), or `end`.
    std::size_t next_hint(std::size_t from, std::size_t end) const {
        auto at = [&](std::size_t k, std::string_view word) {
            if (k + word.size() > end) return false;
            for (std::size_t j = 0; j < word.size(); ++j)
                if ((t_[k + j] | 0x20) != word[j]) return false;
            return true;
        };
        // The hint words by their first letter.
        static constexpr std::array<std::uint16_t, 26> kByLetter = [] {
            std::array<std::uint16_t, 26> by{};
            for (std::size_t i = 0; i < kHintWords.size(); ++i)
                by[static_cast<std::size_t>(kHintWords[i][0] - 'a')] |= static_cast<std::uint16_t>(1u << i);
            return by;
        }();
        auto hint_at = [&](std::size_t k) {
            const unsigned letter = static_cast<unsigned char>(t_[k] | 0x20) - 'a';
            if (letter >= 26) return false;
            for (unsigned words = kByLetter[letter]; words; words &= words - 1) {
                const std::string_view word = kHintWords[static_cast<std::size_t>(std::countr_zero(words))];
                if (at(k, word)) return word != "by" || sql_identified_by(k);
            }
            return false;
        };
        for (std::size_t k = from; (k = next_hint_pair(t_, k, end)) < end; ++k)
            if (hint_at(k)) return k;
        return end;
    }

    // The word before the one at `b`, after blanks, is one of `words` (any case).
    // A display that hides all but a value's last characters ("****************QX7K"), not Markdown's "**".
    bool starred_display(std::size_t k) const {
        std::size_t j = k;
        while (j < n_ && t_[j] == '*') ++j;
        const std::size_t stars = j - k;
        std::size_t tail = j;
        while (tail < n_ && is_alnum(t_[tail])) ++tail;
        return (k == 0 || t_[k - 1] != '*') && stars >= 4 && tail > j && tail - j <= 4 &&
               (tail == n_ || !is_name_char(t_[tail]));
    }

    bool word_before_is_one_of(std::size_t b, std::initializer_list<std::string_view> words) const {
        std::size_t e = b;
        if (e == ls_ || !is_blank(t_[e - 1])) return false;
        while (e > ls_ && is_blank(t_[e - 1])) --e;
        std::size_t s = e;
        while (s > ls_ && is_alpha(t_[s - 1])) --s;
        const std::string_view before = t_.substr(s, e - s);
        return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return util::ascii_iequal(before, w); });
    }

    // "API key", "access key", "secret key" written as two words: the word before the "key" at `b`.
    bool names_a_key_kind(std::size_t b) const {
        return word_before_is_one_of(b, {"api", "access", "secret", "private", "master", "encryption", "signing"});
    }

    // SQL's "IDENTIFIED BY" at the "BY" at `k`, also with a plugin between ("IDENTIFIED WITH x BY").
    bool sql_identified_by(std::size_t k) const {
        auto word_before = [&](std::size_t at) {
            std::size_t e = at;
            while (e > ls_ && is_blank(t_[e - 1])) --e;
            std::size_t b = e;
            while (b > ls_ && is_name_char(t_[b - 1])) --b;
            return std::pair{b, t_.substr(b, e - b)};
        };
        const auto [b1, w1] = word_before(k);
        if (util::ascii_iequal(w1, "identified")) return true;
        const auto [b2, w2] = word_before(b1);
        return util::ascii_iequal(w2, "with") && util::ascii_iequal(word_before(b2).second, "identified");
    }

    // The '<' of the tag the text at `b` stands in, or npos.
    std::size_t tag_before(std::size_t b) const {
        if (!line_has_tag_) return npos;
        for (std::size_t k = b; k > ls_ && b - k < kProximityReach; --k) {
            if (t_[k - 1] == '>') return npos;
            if (t_[k - 1] == '<') return k - 1;
        }
        return npos;
    }

    // A row of a Markdown table: it starts with '|' or holds three of them.
    bool is_table_line() {
        if (table_ < 0) {
            const std::string_view text = t_.substr(ls_, le_ - ls_);
            const std::size_t first = text.find_first_not_of(" \t");
            table_ = (first != npos && text[first] == '|') || std::count(text.begin(), text.end(), '|') >= 3;
        }
        return table_ > 0;
    }

    // A name [b, e) that is used or shown, not given a value: a variable's use
    // ("$DB_PASSWORD", "${X}", "%X%", "$env:X"), the last part of a path
    // ("/run/secrets/token: permission denied"), a resource's or a task's
    // name, a test runner's verdict ("--- PASS: TestLogin").
    bool names_no_value(std::size_t b, std::size_t e, std::string_view word) const {
        if (b > 0 && (t_[b - 1] == '$' || t_[b - 1] == '%' || (t_[b - 1] == '{' && b > 1 && t_[b - 2] == '$')))
            return true;
        if (b >= 5 && t_[b - 1] == ':' && util::ascii_iequal(t_.substr(b - 5, 5), "$env:")) return true;
        if (b > 0 && (t_[b - 1] == '/' || t_[b - 1] == '\\')) return true;
        if (b > 0 && t_[b - 1] == ':' && is_resource_name_field(t_, b)) return true;
        if (e < le_ && t_[e] == ':' && e + 1 < le_ && !is_space(t_[e + 1]) && is_task_name(t_, b)) return true;
        return word == "PASS" || word == "Pass";
    }

    // What the name at `b` says of its value: a secret's name, SQL's "IDENTIFIED BY"
    // (`sql_by`), a key of a kind that is secret, or a JSON Web Key's private member
    // (`jwk`); None when it names no secret, or only says which kind (`qualified`).
    NameKind name_kind(std::size_t b, std::string_view word, bool& sql_by, bool& jwk) {
        bool qualified = false;
        const NameKind kind = classify_name(word, &qualified);
        if (qualified) return NameKind::None;
        if (kind != NameKind::None) return kind;
        if (util::ascii_iequal(word, "by") && sql_identified_by(b))
            sql_by = true;
        else if (util::ascii_iequal(word, "key") && names_a_key_kind(b))
            ;
        else if (jwk_ && b > 0 && is_quote(t_[b - 1]) &&
                 (word == "d" || word == "k" || word == "p" || word == "q" || word == "dp" || word == "dq" ||
                  word == "qi"))
            jwk = true;
        else
            return NameKind::None;
        return NameKind::Value;
    }

    // Where an element's text starts when the name at `k` is its tag's name or an
    // attribute, through the opening tags that wrap the text
    // ("<setting name=\"ApiKey\"><value>X</value>"); npos when no text closes it.
    std::size_t element_text(std::size_t k, std::size_t limit) const {
        const std::string_view head = t_.substr(0, limit);
        std::size_t gt = head.find('>', k);
        if (gt == npos || t_[gt - 1] == '/') return npos;
        while (gt + 2 < limit && t_[gt + 1] == '<' && is_alpha(t_[gt + 2]))
            if ((gt = head.find('>', gt + 1)) == npos) return npos;
        const std::size_t lt = head.find('<', gt);
        if (lt == npos || lt + 1 >= limit || t_[lt + 1] != '/') return npos;
        return gt + 1;
    }

    // Whether the byte `c` at `k`, after the name that ends at `e`, joins the name to its value:
    // "=", a type's or a mapping's ":" ("::" is a scope, "Token::Type"), "**" of Markdown (not
    // a starred display), "{", "[" after ":" or "=", "(" after "=" or a quote, "+=", "??", "=>" and "->", "&" only
    // after a type's colon ("k: &str"), "," of a first argument or a symbol.
    bool joins_value(char c, std::size_t k, std::size_t e, bool first_argument, bool symbol) const {
        const char next = k + 1 < n_ ? t_[k + 1] : '\0';
        std::size_t before = k;
        while (before > e && is_blank(t_[before - 1])) --before;
        const char prev = before > 0 ? t_[before - 1] : '\0';
        switch (c) {
            case '=': return next != '=' && next != '~';
            case ':': return next != ':' && prev != ':' && (before == k || is_quote(prev));
            case '*': return (next == '*' || prev == '*') && !starred_display(k);
            case '{': return true;
            case '[': return prev == ':' || prev == '=';  // a list of values ("\"Authorization\":[\"token X\"]")
            case '(': return k == e || (k > 0 && (t_[k - 1] == '=' || is_quote(t_[k - 1])));
            case '+':
            case '?': return next == '=' || next == '?';
            case '>': return k > 0 && (t_[k - 1] == '=' || t_[k - 1] == '-');
            case '&': return next != '&' && prev == ':';
            case ',': return first_argument || symbol;
            default: return false;
        }
    }

    // Past a tag at `k` after the name that ends at `e`; npos when it is no
    // element around a value: one glued to the name is a part of it
    // ("GIT_CONFIG_KEY_<n>"), and a placeholder that names a secret
    // ("AUTH <password> called") is no element.
    std::size_t past_tag(std::size_t k, std::size_t e, std::size_t limit, bool connector) const {
        if (k == e || k + 1 >= limit || !(is_alpha(t_[k + 1]) || t_[k + 1] == '/')) return npos;
        const std::size_t gt = t_.substr(0, limit).find('>', k);
        if (gt == npos) return npos;
        if (const std::string_view tag = t_.substr(k + 1, gt - k - 1);
            !connector && classify_name(tag) != NameKind::None &&
            t_.substr(gt, le_ - gt).find(std::string("</").append(tag)) == npos)
            return npos;
        return gt + 1;
    }

    // Past the operator of a fallback after the name's lookup ended at the ')'
    // at `k` ("getenv(\"K\") ?: \"X\"", "?? \"X\"", "|| \"X\"", "or \"X\""); npos when none follows.
    std::size_t past_fallback(std::size_t k, std::size_t limit) const {
        std::size_t j = k + 1;
        while (j < limit && is_blank(t_[j])) ++j;
        const std::string_view op2 = t_.substr(j, 3);
        if (!(op2.starts_with("||") || op2.starts_with("??") || op2.starts_with("?:") || op2 == "or ")) return npos;
        return j + 2;
    }

    // Inside Kotlin's delegate block at `k` ("by lazy { \"X\" }"); npos when none starts there.
    std::size_t lazy_block(std::size_t k, std::size_t limit) const {
        if (t_.substr(k, 3) != "by ") return npos;
        std::size_t lazy = k + 3;
        while (lazy < limit && is_blank(t_[lazy])) ++lazy;
        const std::size_t brace = t_.substr(0, limit).find('{', lazy);
        if (t_.substr(lazy, 4) != "lazy" || brace == npos) return npos;
        return brace + 1;
    }

    // A call of the name at `b` whose literal is a secret: a type's constructor
    // ("ApiKey(", "SecretStr("), a setter ("setPassword(") or a builder's method
    // (".password(\"X\")"), when the called name itself says secret.
    bool call_takes_secret(std::size_t b, std::string_view word) const {
        const std::string_view called = word.substr(word.rfind('.') == npos ? 0 : word.rfind('.') + 1);
        bool ignored = false;
        const bool builder = b > 0 && t_[b - 1] == '.' && called.size() == word.size();
        return (is_upper(called[0]) || is_setter(called) || builder) &&
               classify_name(called, &ignored) != NameKind::None;
    }

    // The value after the name [b, e); returns where the line's scan goes on.
    std::size_t name(std::size_t b, std::size_t e, std::size_t tag_open) {
        const std::string_view word = t_.substr(b, e - b);
        name_ = word;
        if (names_no_value(b, e, word)) return e;
        bool sql_by = false, jwk = false, userpwd = false;
        const NameKind kind = name_kind(b, word, sql_by, jwk);
        if (kind == NameKind::None) return e;
        if (tag_open == kTagUnknown) tag_open = tag_before(b);
        userpwd = word.starts_with("CURLOPT_") && word.ends_with("USERPWD");
        const std::size_t limit = std::min(le_, e + kProximityReach);
        std::size_t k = e;
        // The name's own closing quote, plain or escaped; a string that goes on after the name ("\"Password: \"").
        char open_string = '\0';
        if (b > 0 && is_quote(t_[b - 1]) && k < limit && t_[k] == t_[b - 1]) ++k;
        else if (b > 1 && t_[b - 2] == '\\' && k + 1 < limit && t_[k] == '\\' && t_[k + 1] == t_[b - 1]) k += 2;
        else if (b > 0 && is_quote(t_[b - 1])) open_string = t_[b - 1];
        const bool open_escaped = open_string != '\0' && b > 1 && t_[b - 2] == '\\';
        const std::size_t open = b > 0 && is_quote(t_[b - 1]) ? b - 1 - (b > 1 && t_[b - 2] == '\\') : b;
        std::size_t paren = open;
        while (paren > ls_ && is_blank(t_[paren - 1])) --paren;
        const bool first_argument = (paren > 0 && t_[paren - 1] == '(') || userpwd;
        // An option list's entry ("OPTIONS (user 'u', password 'X')").
        const bool listed = paren > 0 && (t_[paren - 1] == '(' || t_[paren - 1] == ',');
        bool connector = false, quoted_only = false, cell = false;
        after_colon_ = false;
        const bool sql_name = std::all_of(word.begin(), word.end(), [](char ch) { return is_upper(ch) || ch == '_'; });
        // A symbol names the value after it ("{:token \"X\"}", "config :app, :secret_key_base, \"X\"").
        const bool symbol = b > 0 && t_[b - 1] == ':' &&
                            (b == ls_ + 1 || is_blank(t_[b - 2]) || t_[b - 2] == '{' || t_[b - 2] == '(' ||
                             t_[b - 2] == '"' || t_[b - 2] == ':');
        if (symbol) connector = quoted_only = true;
        if (tag_open != npos && tag_open < b) {
            // A tag's name or attribute: the value is the element's text, up to its closing tag.
            k = element_text(k, limit);
            if (k == npos) return e;
            connector = true;
        }
        while (k < limit) {
            const char c = t_[k];
            if (is_blank(c) || c == '\r' || c == ']') {
                ++k;
                continue;
            }
            // Masked already, by another rule or an earlier run.
            if (const std::size_t placeholder = placeholder_at(t_, k)) return k + placeholder;
            const bool escaped = c == '\\' && k + 1 < limit && is_quote(t_[k + 1]);
            // The string that holds the name and its colon ends: a prompt in code ("read -p \"Password: \" VAR").
            if (open_string != '\0' && after_colon_ && (open_escaped ? escaped && t_[k + 1] == open_string : c == open_string)) {
                const std::size_t after = k + (open_escaped ? 2 : 1);
                if (after >= le_ || is_blank(t_[after]) || t_[after] == ')') return e;
            }
            // A command's output assigned ("TOKEN=`gh auth token`"), a reference as "$(…)" is.
            if (c == '`' && connector) {
                const std::size_t op_at = t_.find_last_not_of(" \t", k - 1);
                if (op_at != npos && t_[op_at] == '=') return e;
            }
            if (escaped || is_quote(c)) {
                // After blanks alone only SQL's, a header's and an option list's names take a quoted value ("PASSWORD 'X'").
                if (!connector && !sql_by && kind != NameKind::Line && !sql_name && !listed) return e;
                const std::size_t got = quoted_value(k, escaped, kind, connector, userpwd);
                if (got != kContinue) return got;
                k = next_;
                connector = true;
                continue;
            }
            // A string's prefix: Python's b"", r"", f"", rb""; SQL's N'' and E''.
            if ((connector || sql_name) && is_string_prefix(c) && k + 1 < limit &&
                (is_quote(t_[k + 1]) || (t_[k + 1] == '\\' && k + 2 < limit && is_quote(t_[k + 2])) ||
                 (is_string_prefix(t_[k + 1]) && k + 2 < limit && is_quote(t_[k + 2])))) {
                ++k;
                continue;
            }
            if (c == '<' && connector && k + 2 < limit && t_[k + 1] == '<') return heredoc(k + 2);
            if (c == '<') {
                k = past_tag(k, e, limit, connector);
                if (k == npos) return e;
                connector = true;
                continue;
            }
            if (c == '|') {
                if (k + 1 < limit && t_[k + 1] == '|') {
                    quoted_only = true;
                    k += 2;
                } else if (is_table_line()) {
                    cell = true;
                    ++k;
                } else {
                    return e;
                }
                connector = true;
                continue;
            }
            const char next = k + 1 < n_ ? t_[k + 1] : '\0';
            // A fallback after the name's lookup: "getenv(\"K\") ?: \"X\"", "?? \"X\"", "|| \"X\"", "or \"X\"".
            if (c == ')' && first_argument && !connector) {
                k = past_fallback(k, limit);
                if (k == npos) return e;
                quoted_only = connector = true;
                continue;
            }
            if (c == '?' && (next == '?' || next == ':')) {
                k += 2;
                quoted_only = connector = true;
                continue;
            }
            const bool op = joins_value(c, k, e, first_argument, symbol);
            // A call's arguments and a call's later ones count only as quoted literals
            // ("ApiKey(\"X\")", "define('K', 'X')"), and only when the called name itself says secret.
            if (op && c == '(' && k == e) {
                if (call_takes_secret(b, word)) last_literal(k + 1);
                return e;
            }
            if (op && c == ',') quoted_only = true;
            if (op && (c == ':' || c == '=')) after_colon_ = c == ':';
            if (op) {
                connector = true;
                ++k;
                continue;
            }
            if (c == ')' || c == '}' || c == ';' || c == '#' || c == '!' || c == ',' || c == '=' || c == '+' ||
                c == '?' || c == '>' || c == '&' || c == '(')
                return e;
            // "The password is: X".
            // "The password is: X", "(password was \"X\")".
            if (!connector && (c == 'i' || c == 'w' || c == 'I' || c == 'W')) {
                const std::size_t verb = util::ascii_iequal(t_.substr(k, 2), "is") ? 2 : util::ascii_iequal(t_.substr(k, 3), "was") ? 3 : 0;
                std::size_t q = k + verb;
                while (verb && q < limit && is_blank(t_[q])) ++q;
                if (verb && q < limit && (t_[k + verb] == ':' || (q > k + verb && is_quote(t_[q])))) {
                    k = t_[k + verb] == ':' ? k + verb + 1 : q;
                    connector = after_colon_ = true;
                    continue;
                }
                // "password is X" in prose: only a word no dictionary holds.
                if (verb && q > k + verb && q < limit && prose_value(q)) return next_;
            }
            // Kotlin's delegate ("val password by lazy { \"X\" }"): the block's literal.
            if (!connector && c == 'b' && k > e) {
                if (const std::size_t block = lazy_block(k, limit); block != npos) {
                    k = block;
                    connector = quoted_only = true;
                    continue;
                }
            }
            // "Using token X", "log in with password X".
            if (!connector && k > e && word_before_is_one_of(b, {"using", "use", "with", "via"}) && prose_value(k)) return next_;
            if (!connector && !sql_by) {
                // SQL's "SET PASSWORD FOR 'u'@'h' = 'X'".
                if (!util::ascii_iequal(t_.substr(k, 4), "for ")) return e;
                const std::size_t eq = t_.substr(0, limit).find('=', k);
                if (eq == npos) return e;
                k = eq;
                continue;
            }
            if (quoted_only) return e;
            const std::size_t got = bare_value(k, kind, cell, jwk || sql_by);
            if (got != kContinue) return got;
            k = next_;
        }
        return e;
    }

    // A word after a secret's name in a sentence, masked when it cannot be English (next_: its end).
    bool prose_value(std::size_t v) {
        std::size_t end = v;
        while (end < le_ && !is_space(t_[end]) && !is_quote(t_[end])) ++end;
        while (end > v && std::string_view(".,;:!?)").find(t_[end - 1]) != npos) --end;
        const std::string_view word = t_.substr(v, end - v);
        if (!is_coined_word(word) || is_reference_or_placeholder(word))
            return false;
        judge(v, end, NameKind::Value, false, false);
        next_ = end;
        return true;
    }

    static constexpr std::size_t kContinue = npos;

    // The last quoted literal among a call's arguments: a constructor's or a
    // setter's secret ("ApiKey(\"X\")", "changeUserPassword(\"u\", \"X\")").
    void last_literal(std::size_t k) {
        const std::size_t limit = std::min(le_, k + kProximityReach);
        std::size_t begin = npos, end = npos;
        bool argument_start = true;  // only a literal that is a whole argument counts, not a subscript's
        while (k < limit && t_[k] != ')' && t_[k] != '(') {
            const bool escaped = t_[k] == '\\' && k + 1 < limit && is_quote(t_[k + 1]);
            if (argument_start && (escaped || is_quote(t_[k]))) {
                const std::size_t open = k + (escaped ? 2 : 1);
                std::size_t close = open;
                while (close < limit && !(escaped ? t_[close] == '\\' && close + 1 < limit && t_[close + 1] == t_[k + 1]
                                                  : t_[close] == t_[k]))
                    close += !escaped && t_[close] == '\\' ? 2 : 1;
                if (close >= limit) return;
                begin = open;
                end = close;
                k = close + (escaped ? 2 : 1);
                argument_start = false;
                continue;
            }
            if (t_[k] == ',') argument_start = true;
            else if (!is_blank(t_[k])) argument_start = false;
            ++k;
        }
        // A later argument is an expression of its own ("PSCredential('bob', (ConvertTo-SecureString …))"):
        // the literal before it is not the last.
        if (k < limit && t_[k] == '(') return;
        if (begin != npos) judge(begin, end, NameKind::Value, true, false);
    }

    // An HCL or shell heredoc after a secret's name ("password = <<EOT"): its
    // lines up to the one that holds only the marker. Returns where the scan goes on.
    std::size_t heredoc(std::size_t m) {
        if (m < le_ && (t_[m] == '-' || t_[m] == '~')) ++m;
        if (m < le_ && is_quote(t_[m])) ++m;
        std::size_t me = m;
        while (me < le_ && (is_alnum(t_[me]) || t_[me] == '_')) ++me;
        if (me == m || le_ >= n_) return me;
        const std::string_view marker = t_.substr(m, me - m);
        const std::size_t body = le_ + 1;
        // Searched at most kHeredocReach ahead, and not again for a marker already missing there.
        if (same(marker, missing_marker_) && body < missing_to_) return me;
        const std::string_view ahead = t_.substr(0, std::min(n_, body + kHeredocReach));
        for (std::size_t at = ahead.find(marker, body); at != npos; at = ahead.find(marker, at + marker.size())) {
            std::size_t start = at;
            while (start > body && is_blank(t_[start - 1])) --start;
            std::size_t after = at + marker.size();
            while (after < n_ && (is_blank(t_[after]) || t_[after] == '\r')) ++after;
            if ((start == body || t_[start - 1] == '\n') && (after >= n_ || t_[after] == '\n')) {
                add(body, start > body ? start - 1 : body);
                return at + marker.size();
            }
        }
        missing_marker_ = marker;
        missing_to_ = ahead.size();
        return me;
    }

    // A quoted value at `q`; kContinue (with next_) when it was a key of its own.
    std::size_t quoted_value(std::size_t q, bool escaped, NameKind kind, bool connector, bool userpwd) {
        const char quote = t_[escaped ? q + 1 : q];
        const std::size_t begin = q + (escaped ? 2 : 1);
        std::size_t close = begin;
        while (close < le_) {
            if (escaped ? (t_[close] == '\\' && close + 1 < le_ && t_[close + 1] == quote) : t_[close] == quote) break;
            if (!escaped && t_[close] == '\\' && quote == '"') ++close;
            ++close;
        }
        close = std::min(close, le_);
        const std::size_t after = std::min(le_, close + (escaped ? 2 : 1));
        const std::string_view value = t_.substr(begin, close - begin);
        if (value.empty()) return after;
        std::size_t next = after;
        while (next < le_ && is_blank(t_[next])) ++next;
        if (next < le_ && t_[next] == ':' && !(next + 1 < le_ && t_[next + 1] == ':') && is_identifier(value)) {
            if (classify_name(value) != NameKind::None) return q;
            next_ = next;
            return kContinue;
        }
        // A phrase after the name with only blanks between is a label ('auth_basic "Restricted Area"').
        if (!connector && kind != NameKind::Line && value.find(' ') != npos) return after;
        judge(begin, close, kind, true, userpwd);
        return after;
    }

    // An unquoted value at `v`; kContinue (with next_) when it was a key, a type or SQL's FOR.
    std::size_t bare_value(std::size_t v, NameKind kind, bool cell, bool any_word) {
        std::size_t id = v;
        while (id < le_ && (is_name_char(t_[id]))) ++id;
        // A path of names ("String::from").
        while (id + 2 < le_ && t_[id] == ':' && t_[id + 1] == ':' && is_alpha(t_[id + 2]))
            for (id += 2; id < le_ && is_name_char(t_[id]);) ++id;
        const std::string_view ident = t_.substr(v, id - v);
        if (id > v && id < le_) {
            const char c = t_[id];
            const char after = id + 1 < le_ ? t_[id + 1] : '\0';
            // A call: its name, unless it only wraps a default ("Field(default=").
            if (c == '(') {
                if (classify_name(ident) != NameKind::None) return v;
                if (t_.substr(id + 1, 7) == "default") {
                    next_ = id + 8;
                    return kContinue;
                }
                // A literal wrapped by a conversion or constructor ("String::from(\"X\")", "Secret::new(\"X\")").
                if (wraps_literal(ident) && id + 1 < le_ && is_quote(t_[id + 1])) {
                    next_ = id + 1;
                    return kContinue;
                }
                return id;
            }
            // A key of its own ("value:" in "Secret { value: X }", "default=").
            if ((c == ':' && after != ':' && after != '/') || (c == '=' && after != '=')) {
                if (classify_name(ident) != NameKind::None) return v;
                next_ = id;
                return kContinue;
            }
        }
        // A type annotation before the value ("api_key: str = X", "let k: &str = X").
        if (id > v && is_harmless_word(ident)) {
            std::size_t k = id;
            while (k < le_ && (is_blank(t_[k]) || t_[k] == '[' || t_[k] == ']' || t_[k] == '?' || is_name_char(t_[k]))) ++k;
            if (k < le_ && ((t_[k] == '=' && !(k + 1 < le_ && t_[k + 1] == '=')) ||
                            (t_[k] == '{' && t_.substr(id, k - id).find(" by lazy") != npos))) {
                next_ = k;
                return kContinue;
            }
        }
        // SQL's "SET PASSWORD FOR 'u'@'h' = 'X'".
        if (util::ascii_iequal(ident, "for")) {
            const std::size_t eq = t_.substr(0, std::min(le_, v + kProximityReach)).find('=', id);
            if (eq == npos) return id;
            next_ = eq;
            return kContinue;
        }
        std::size_t end = v;
        while (end < le_ && !is_space(t_[end]) && std::string_view("\"'`,;)}]<>|&").find(t_[end]) == npos &&
               !(t_[end] == '\\' && end + 1 < le_ && std::string_view("nrt\"'\\").find(t_[end + 1]) != npos))
            ++end;
        if (cell) {
            // A table cell of several words is prose.
            std::size_t bar = end;
            while (bar < le_ && t_[bar] != '|') ++bar;
            if (std::string_view(util::trim_ascii_space(t_.substr(end, bar - end))).size() > 0) return end;
        }
        const std::string_view word = t_.substr(v, end - v);
        if (!any_word && is_prose_word(word)) return v;
        if (after_colon_ && reads_as_prose(t_.substr(end, le_ - end))) return end;
        if (is_number(word)) {
            std::size_t unit = end;
            while (unit < le_ && is_blank(t_[unit])) ++unit;
            std::size_t unit_end = unit;
            while (unit_end < le_ && !is_space(t_[unit_end])) ++unit_end;
            if (is_size_unit(t_.substr(unit, unit_end - unit))) return end;
        }
        if (id == end && classify_name(word) != NameKind::None) return v;
        if (is_code_variable(name_, word, end < le_ ? t_[end] : '\0', v > 0 && is_blank(t_[v - 1]))) return end;
        judge(v, end, kind, false, false);
        return end;
    }

    void judge(std::size_t begin, std::size_t end, NameKind kind, bool quoted, bool userpwd) {
        while (begin < end && is_blank(t_[begin])) ++begin;
        while (end > begin && is_blank(t_[end - 1])) --end;
        std::string_view word = t_.substr(begin, end - begin);
        if (std::none_of(word.begin(), word.end(), is_alnum)) return;
        if (userpwd) {
            const std::size_t colon = word.find(':');
            if (colon == npos) return;
            begin += colon + 1;
            word.remove_prefix(colon + 1);
        }
        if (kind == NameKind::Line) {
            std::size_t scheme = 0;
            while (scheme < word.size() && is_token_char(word[scheme])) ++scheme;
            if (scheme < word.size() && is_blank(word[scheme]) && is_auth_scheme(word.substr(0, scheme))) {
                while (scheme < word.size() && is_blank(word[scheme])) ++scheme;
                begin += scheme;
                word.remove_prefix(scheme);
            }
        }
        if (const std::size_t d = reference_default(word)) {
            add(begin + d, end - (word.ends_with('}') ? 1 : 0));
            return;
        }
        if (word.empty() || placeholder_at(t_, begin) || is_harmless_word(word) || is_reference_or_placeholder(word) ||
            looks_like_path(word) || is_auth_scheme(word))
            return;
        // Minified code's one-letter variable in an object ("const{token:e,refreshToken:t}=n").
        if (!quoted && word.size() == 1 && is_alpha(word[0]) && end < n_ && (t_[end] == ',' || t_[end] == '}')) return;
        if (quoted && is_variable_name(word) && classify_name(word) != NameKind::None) return;
        add(begin, end);
    }

    // Every callee of the table ends in one of these.
    bool may_end_callee(std::size_t paren) const {
        return paren > 0 && std::string_view("ntlOihe=wcsPa").find(t_[paren - 1]) != npos;
    }

    // A credential-taking call at its '(': the password argument, when it is a quoted literal.
    void call(std::size_t paren) {
        if (!may_end_callee(paren)) return;
        std::size_t s = paren;
        while (s > 0 && (is_name_char(t_[s - 1]) || t_[s - 1] == '=')) --s;
        const std::string_view callee = t_.substr(s, paren - s);
        if (callee.empty()) return;
        for (const auto& known : kCredentialCalls) {
            if (!callee.ends_with(known.callee)) continue;
            const std::size_t at = paren - known.callee.size();
            const bool dotted = (at > 0 && t_[at - 1] == '.') || (at > 1 && t_[at - 1] == '>' && t_[at - 2] == '-');
            if (known.dotted ? !dotted : (at > s && is_name_char(t_[at - 1]) && t_[at - 1] != '.')) continue;
            argument(paren + 1, known.position, known.user_colon);
            return;
        }
    }

    void argument(std::size_t k, std::size_t position, bool user_colon = false) {
        const std::size_t limit = std::min(le_, k + kProximityReach);
        for (std::size_t index = 1; k < limit; ++index) {
            while (k < limit && is_blank(t_[k])) ++k;
            if (k >= limit) return;
            // A bytes or raw string's prefix (b"X", r'X').
            if (k + 1 < limit && (t_[k] == 'b' || t_[k] == 'r') && is_quote(t_[k + 1])) ++k;
            std::size_t end = k;
            if (is_quote(t_[k])) {
                const char quote = t_[k];
                end = k + 1;
                while (end < limit && t_[end] != quote) end += t_[end] == '\\' ? 2 : 1;
                if (end >= limit) return;
                if (index == position) {
                    if (user_colon && t_.substr(k + 1, end - k - 1).find(':') == npos) return;
                    judge(k + 1, end, NameKind::Value, true, false);
                    return;
                }
                ++end;
            } else {
                while (end < limit && t_[end] != ',' && t_[end] != ')' && t_[end] != '(') ++end;
                if (end >= limit || t_[end] == '(' || index == position) return;
            }
            while (end < limit && is_blank(t_[end])) ++end;
            if (end >= limit || t_[end] != ',') return;
            k = end + 1;
        }
    }

    // "sensitive": true beside a "value" member of the same object, before it on the line or the lines just before.
    void sensitive(std::size_t at) {
        std::size_t k = at + 9;
        while (k < n_ && (is_quote(t_[k]) || t_[k] == '\\')) ++k;
        while (k < n_ && is_blank(t_[k])) ++k;
        if (k >= n_ || (t_[k] != ':' && t_[k] != '=')) return;
        ++k;
        while (k < n_ && is_blank(t_[k])) ++k;
        if (t_.substr(k, 4) != "true") return;
        const std::size_t from = at > 2 * kProximityReach ? at - 2 * kProximityReach : 0;
        const std::size_t open = t_.substr(0, at).rfind('{');
        const std::size_t start = open == npos || open < from ? from : open;
        if (start < sensitive_searched_) return;
        sensitive_searched_ = at;
        const std::string_view before = t_.substr(start, at - start);
        const std::size_t member = before.rfind("value");
        if (member == npos || before.find('}', member) != npos) return;
        std::size_t v = start + member + 5;
        while (v < at && (is_quote(t_[v]) || t_[v] == '\\' || is_blank(t_[v]) || t_[v] == ':' || t_[v] == '=')) ++v;
        std::size_t end = v;
        while (end < at && !is_quote(t_[end]) && t_[end] != '\\' && t_[end] != ',' && !is_space(t_[end])) ++end;
        add(v, end);
    }

    std::string_view t_;
    std::size_t n_;
    std::vector<SecretSpan>& out_;
    std::string_view name_;    // the name whose value is looked for
    std::size_t le_ = 0;       // the end of the current line
    std::size_t next_ = 0;     // where a value reader hands the name's look-ahead back
    bool jwk_ = false;         // the line holds a JSON Web Key
    static constexpr std::size_t kTagUnknown = npos - 1;
    bool line_has_tag_ = true;  // the current line holds a '<'
    static constexpr std::size_t kHeredocReach = 16 * 1024;
    std::string_view missing_marker_;  // a heredoc marker not found before missing_to_
    std::size_t missing_to_ = 0;
    bool after_colon_ = false;  // the name's separator was a colon, as prose writes one
    int table_ = -1;           // the line is a Markdown table's row (-1: not known yet)
    std::size_t ls_ = 0;       // the start of the current line
    std::size_t done_ = 0;     // the words before this offset were looked at
    std::size_t sensitive_searched_ = 0;
};

}  // namespace

void proximity_spans(std::string_view text, std::vector<SecretSpan>& out) { Proximity(text, out).run(); }

}  // namespace orvik::sanitize::detail
