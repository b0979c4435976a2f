// The names of a secret in the other languages of the most spoken ones, and the values after them.
#include "sanitize/other_languages.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "sanitize/char_class.hpp"
#include "sanitize/placeholder.hpp"
#include "sanitize/secret_names.hpp"

namespace orvik::sanitize::detail {
namespace {

// Password, secret, token and key in other languages, ASCII ones in small
// letters (compared in any case). English names are the name rule's.
constexpr std::array<std::string_view, 63> kNames = {
    // German, Dutch, the Nordic languages, Polish, Czech, Hungarian, Finnish, Estonian, Croatian.
    "passwort", "kennwort", "geheimnis", "wachtwoord", "lösenord", "losenord", "passord", "adgangskode", "hasło",
    "haslo", "heslo", "jelszó", "jelszo", "salasana", "parool", "lozinka",
    // French, Spanish, Portuguese, Italian, Romanian, Turkish, Indonesian and Malay, Vietnamese, Swahili.
    "mot de passe", "contraseña", "contrasena", "clave secreta", "senha", "palavra-passe", "parola d'ordine",
    "parola", "şifre", "sifre", "kata sandi", "kata laluan", "mật khẩu", "mat khau", "nenosiri",
    // Russian, Ukrainian, Bulgarian, Serbian, Greek.
    "пароль", "Пароль", "ПАРОЛЬ", "токен", "секрет", "лозинка", "κωδικός", "συνθηματικό",
    // Chinese, Japanese, Korean.
    "密码", "密碼", "口令", "令牌", "密钥", "密鑰", "パスワード", "暗証番号", "トークン", "秘密鍵", "비밀번호", "암호",
    "토큰",
    // Hindi, Marathi, Bengali, Punjabi, Urdu, Arabic, Persian, Hebrew, Thai.
    "पासवर्ड", "गुप्त शब्द", "পাসওয়ার্ড", "ਪਾਸਵਰਡ", "پاس ورڈ", "كلمة المرور", "كلمة السر", "رمز عبور", "סיסמה",
    "รหัสผ่าน", "ٹوکن"};

// Words that link a name to its value before the separator ("Passwort lautet: X").
constexpr std::array<std::string_view, 8> kLinks = {"lautet", "ist", "est", "es", "is", "era", "é", "è"};

char small(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_name(std::string_view before, std::string_view name) {
    if (before.size() < name.size()) return false;
    const std::string_view tail = before.substr(before.size() - name.size());
    for (std::size_t i = 0; i < name.size(); ++i)
        if (small(tail[i]) != name[i]) return false;
    // A name ends a word: no ASCII letter glued before it ("DB_KENNWORT" is the name rule's).
    return before.size() == name.size() || !is_alpha(before[before.size() - name.size() - 1]);
}

// The names by the byte they end in (in either case), so most separators are
// passed over at once and the others compared with a few names only.
static_assert(kNames.size() <= 64);
constexpr std::array<std::uint64_t, 256> kByLastByte = [] {
    std::array<std::uint64_t, 256> by{};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto last = static_cast<unsigned char>(kNames[i].back());
        by[last] |= std::uint64_t{1} << i;
        if (last >= 'a' && last <= 'z') by[last - 'a' + 'A'] |= std::uint64_t{1} << i;
    }
    return by;
}();
constexpr bool may_end_name(char c) { return kByLastByte[static_cast<unsigned char>(c)] != 0; }

class OtherLanguages {
public:
    OtherLanguages(std::string_view text, std::vector<SecretSpan>& out) : t_(text), out_(out) {}

    void run() {
        // Text without a byte of another script: the scan's pairs ask named_in_other_language.
        if (!has_high_byte()) return;
        // The next of each separator byte, each found by memchr once per occurrence.
        std::array<std::size_t, 3> next{find(':', 0), find('=', 0), find('\xef', 0)};
        constexpr std::array<char, 3> kBytes = {':', '=', '\xef'};
        for (;;) {
            std::size_t which = 0;
            for (std::size_t k = 1; k < next.size(); ++k)
                if (next[k] < next[which]) which = k;
            const std::size_t at = next[which];
            if (at >= t_.size()) break;
            next[which] = find(kBytes[which], at + 1);
            // The full-width colon and equals sign of CJK text.
            if (which == 2 && !(at + 2 < t_.size() && t_[at + 1] == '\xbc' && (t_[at + 2] == '\x9a' || t_[at + 2] == '\x9d')))
                continue;
            if (named_before(at)) value(at + (which == 2 ? 3 : 1));
        }
    }

    bool named_before(std::size_t sep) const {
        std::size_t e = sep;
        auto skip_blanks = [&] {
            while (e > 0 && (is_blank(t_[e - 1]) || is_quote(t_[e - 1]))) --e;
        };
        skip_blanks();
        if (e == 0) return false;
        if (matches(e)) return true;
        // A linking word between the name and the separator: short, so read back a few bytes only.
        const char end = t_[e - 1];
        if (end != 't' && end != 's' && end != 'a' && end != '\xa9' && end != '\xa8') return false;
        std::size_t w = e;
        while (w > 0 && e - w <= 6 && (is_alpha(t_[w - 1]) || static_cast<unsigned char>(t_[w - 1]) >= 0x80)) --w;
        const std::string_view link = t_.substr(w, e - w);
        bool linked = false;
        for (auto known : kLinks) linked = linked || link == known;
        if (!linked || w == 0) return false;
        e = w;
        skip_blanks();
        return e > 0 && matches(e);
    }

private:
    bool has_high_byte() const {
        std::size_t k = 0;
        for (; k + 8 <= t_.size(); k += 8) {
            std::uint64_t word;
            std::memcpy(&word, t_.data() + k, 8);
            if (word & 0x8080808080808080u) return true;
        }
        for (; k < t_.size(); ++k)
            if (static_cast<unsigned char>(t_[k]) >= 0x80) return true;
        return false;
    }

    std::size_t find(char c, std::size_t from) const {
        if (from >= t_.size()) return t_.size();
        const void* hit = std::memchr(t_.data() + from, c, t_.size() - from);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - t_.data()) : t_.size();
    }

    bool matches(std::size_t e) const {
        std::uint64_t names = kByLastByte[static_cast<unsigned char>(t_[e - 1])];
        const std::string_view before = t_.substr(e > 64 ? e - 64 : 0, e > 64 ? 64 : e);
        for (; names; names &= names - 1)
            if (ends_with_name(before, kNames[static_cast<std::size_t>(std::countr_zero(names))])) return true;
        return false;
    }

    void value(std::size_t v) {
        while (v < t_.size() && (is_blank(t_[v]) || t_[v] == '=')) ++v;
        // A full-width space.
        while (t_.substr(v, 3) == "\xe3\x80\x80") v += 3;
        bool quoted = false;
        if (v < t_.size() && is_quote(t_[v])) {
            quoted = true;
            ++v;
        }
        std::size_t e = v;
        while (e < t_.size() && !is_space(t_[e]) && !(quoted ? is_quote(t_[e]) : (is_quote(t_[e]) || t_[e] == ',')))
            ++e;
        const std::string_view word = t_.substr(v, e - v);
        if (word.empty() || placeholder_at(t_, v) || is_harmless_word(word) || is_reference_or_placeholder(word)) return;
        out_.push_back({v, e});
    }

    std::string_view t_;
    std::vector<SecretSpan>& out_;
};

}  // namespace

void other_language_spans(std::string_view text, std::vector<SecretSpan>& out) { OtherLanguages(text, out).run(); }

bool named_in_other_language(std::string_view text, std::size_t sep) {
    // Most names asked about end in a byte no name or linking word ends in.
    std::size_t e = sep;
    while (e > 0 && (is_blank(text[e - 1]) || is_quote(text[e - 1]))) --e;
    if (e == 0) return false;
    const char end = text[e - 1];
    if (!may_end_name(end) && end != 't' && end != 's' && end != 'a') return false;
    std::vector<SecretSpan> none;
    return OtherLanguages(text, none).named_before(sep);
}

}  // namespace orvik::sanitize::detail
