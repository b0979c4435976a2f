// Secrets split over lines: blocks of base64 lines of one width, JWTs in parts, secret columns of tables.
#include "sanitize/split_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "sanitize/char_class.hpp"
#include "sanitize/placeholder.hpp"
#include "sanitize/secret_names.hpp"

namespace orvik::sanitize::detail {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// The narrowest width a key's body is wrapped at.
constexpr std::size_t kMinWidth = 40;
// The most cells a table's header is read for.
constexpr std::size_t kMaxColumns = 64;

// A base64 digit of either alphabet: the standard one's and the URL-safe one's '-' and '_'.
constexpr bool is_base64_digit(char c) { return has(c, kBase64Char | kTokenChar); }

bool is_base64_run(std::string_view run) {
    while (!run.empty() && run.back() == '=') run.remove_suffix(1);
    return !run.empty() && std::all_of(run.begin(), run.end(), [](char c) { return is_base64_digit(c); });
}

// Random base64, not a line of hex digits (hashes) or of one letter case (words, identifiers).
bool looks_random(std::string_view run) {
    bool upper = false, lower = false, digit = false, hex_only = true;
    for (char c : run) {
        upper |= is_upper(c);
        lower |= is_lower(c);
        digit |= is_digit(c);
        if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) hex_only = false;
    }
    return upper && lower && digit && !hex_only;
}

// The first bytes a base64 run decodes to, ignoring line breaks and blanks.
std::string decoded_head(std::string_view run, std::size_t limit) {
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : run) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else if (c == '=') break;
        else continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xff);
            if (out.size() >= limit) break;
        }
    }
    return out;
}

std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
    return i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : 0;
}

// Where the content of the DER element at `at` starts, or 0 when it is not one of `tag`.
std::size_t der_content(std::string_view bytes, std::size_t at, std::uint8_t tag) {
    if (byte_at(bytes, at) != tag) return 0;
    const std::uint8_t length = byte_at(bytes, at + 1);
    if (length < 0x80) return at + 2;
    if (length == 0x81 || length == 0x82 || length == 0x83) return at + 2 + (length & 0x7f);
    return 0;
}

// A private key's encoding: PKCS #1 and #8 (a sequence opened by the version
// number), SEC 1's EC key, OpenSSH's own, and OpenPGP's secret key packets.
bool decodes_as_private_key(std::string_view bytes) {
    if (bytes.starts_with("openssh-key-v1")) return true;
    const std::uint8_t first = byte_at(bytes, 0);
    if ((first >= 0x94 && first <= 0x97) || (first >= 0x9c && first <= 0x9f) || first == 0xc5 || first == 0xc7)
        return true;
    const std::size_t inner = der_content(bytes, 0, 0x30);
    return inner && byte_at(bytes, inner) == 0x02 && byte_at(bytes, inner + 1) == 0x01 && byte_at(bytes, inner + 2) <= 1;
}

// Bytes that are public or media by their start: images and PDF by their
// magic numbers, an X.509 certificate or request and a SubjectPublicKeyInfo
// (a sequence opened by a sequence), OpenPGP signature and public key
// packets, and SSH signatures.
bool decodes_as_public(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG") || bytes.starts_with("\xff\xd8\xff") || bytes.starts_with("GIF8") ||
        bytes.starts_with("%PDF-") || bytes.starts_with("SSHSIG") ||
        (bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP"))
        return true;
    const std::uint8_t first = byte_at(bytes, 0);
    if ((first >= 0x88 && first <= 0x8b) || (first >= 0x98 && first <= 0x9b) || first == 0xc2 || first == 0xc6)
        return true;
    const std::size_t inner = der_content(bytes, 0, 0x30);
    return inner && der_content(bytes, inner, 0x30) != 0;
}

// The labels of armoured blocks whose bodies anyone may read.
bool is_public_label(std::string_view label) {
    if (label.find("PRIVATE") != npos) return false;
    // "RSA PUBLIC KEY", "TRUSTED CERTIFICATE" and "NEW CERTIFICATE REQUEST" too.
    for (std::string_view kind : {"CERTIFICATE", "PUBLIC KEY", "PGP SIGNATURE", "PGP PUBLIC KEY BLOCK", "SSH SIGNATURE",
                                  "CERTIFICATE REQUEST", "AGE ENCRYPTED FILE", "X509 CRL"})
        if (label == kind || (label.ends_with(kind) && label[label.size() - kind.size() - 1] == ' ')) return true;
    return false;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((is_upper(text[i]) ? static_cast<char>(text[i] + 32) : text[i]) != prefix[i]) return false;
    return true;
}

class SplitLines {
public:
    SplitLines(std::string_view text, std::vector<SecretSpan>& out) : t_(text), n_(text.size()), out_(out) {}

    void run() {
        jwt_next_ = next_jwt_start(0);
        for (std::size_t start = 0; start < n_;) {
            const void* lf = std::memchr(t_.data() + start, '\n', n_ - start);
            const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - t_.data()) : n_;
            line(start, end);
            start = end + 1;
        }
        close_block();
    }

private:
    void add(std::size_t begin, std::size_t end) {
        if (end > begin && !placeholder_at(t_, begin)) out_.push_back({begin, end});
    }

    void line(std::size_t start, std::size_t end) {
        std::size_t b = start, e = end;
        while (b < e && is_blank(t_[b])) ++b;
        while (e > b && is_space(t_[e - 1])) --e;
        const std::string_view text = t_.substr(b, e - b);
        block_line(b, e, text);
        frame_line(text);
        // The run of name characters the line starts with, read once for the forms that start with a name.
        std::size_t name_end = 0;
        while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
        named_line(text, b, name_end);
        protocol_line(text, b, name_end);
        table_line(text, b, name_end);
        // A JWT that a line break splits: the line's last word starts one.
        // Most lines hold no "eyJ" at all, which the next one found after them tells.
        if (jwt_next_ < b) jwt_next_ = next_jwt_start(b);
        if (jwt_next_ >= e) return;
        std::size_t word = e;
        while (word > b && !is_space(t_[word - 1])) --word;
        if (const std::size_t at = t_.substr(word, e - word).find("eyJ"); at != npos && word + at >= jwt_done_)
            jwt_done_ = jwt(word + at);
    }

    // A block of base64 lines: full lines of one width, and a last one that may be shorter.
    void block_line(std::size_t b, std::size_t e, std::string_view text) {
        // A short line neither goes on a block nor starts one.
        if (block_lines_ == 0 && text.size() < kMinWidth) return;
        const bool base64 = is_base64_run(text);
        if (block_lines_ > 0 && base64 && text.size() == width_) {
            ++block_lines_;
            block_end_ = e;
            return;
        }
        if (block_lines_ > 0 && base64 && text.size() < width_) {
            ++block_lines_;
            block_end_ = e;
            close_block();
            return;
        }
        close_block();
        if (base64 && text.size() >= kMinWidth) {
            block_begin_ = b;
            block_end_ = e;
            width_ = text.size();
            block_lines_ = 1;
            named_ = false;
            return;
        }
        // "PRIVATE_KEY=MIIEv…" whose value goes on, wrapped, on the next lines.
        // Read from the line's end: the value is its last run of base64, the name before the separator.
        if (text.size() < kMinWidth) return;
        std::size_t ve = text.size();
        while (ve > 0 && is_quote(text[ve - 1])) --ve;
        std::size_t v = ve;
        while (v > 0 && text[v - 1] == '=') --v;
        while (v > 0 && is_base64_digit(text[v - 1])) --v;
        if (ve - v < kMinWidth / 2) return;
        const std::string_view value = text.substr(v, ve - v);
        std::size_t sep = v;
        while (sep > 0 && (is_blank(text[sep - 1]) || is_quote(text[sep - 1]))) --sep;
        if (sep == 0 || (text[sep - 1] != '=' && text[sep - 1] != ':')) return;
        std::string_view name = text.substr(0, sep - 1);
        while (!name.empty() && (is_quote(name.back()) || is_blank(name.back()))) name.remove_suffix(1);
        while (!name.empty() && is_quote(name.front())) name.remove_prefix(1);
        bool qualified = false;
        if (!is_base64_run(value) || classify_name(name, &qualified) == NameKind::None || qualified) return;
        block_begin_ = b + v;
        block_end_ = b + v + value.size();
        width_ = text.size();
        block_lines_ = 1;
        named_ = true;
    }

    void close_block() {
        const bool enough = named_ ? block_lines_ >= 2 : block_lines_ >= 2 && width_ >= kMinWidth;
        const std::string_view body = t_.substr(block_begin_, block_end_ - block_begin_);
        if (enough && looks_random(body) && !readable_body(body)) add(block_begin_, block_end_);
        block_lines_ = 0;
    }

    // A block's body that is public: under a public label unless it is a
    // private key after all; without one, when its bytes are a public or media
    // kind or its MIME part says image or text.
    bool readable_body(std::string_view body) const {
        if (named_) return false;
        const std::string head = decoded_head(body, 64);
        if (public_label_) return !decodes_as_private_key(head);
        return mime_readable_ || (!decodes_as_private_key(head) && decodes_as_public(head));
    }

    // The word at `k` of a line and where it ends.
    static std::string_view word_at(std::string_view text, std::size_t& k) {
        while (k < text.size() && is_blank(text[k])) ++k;
        const std::size_t start = k;
        while (k < text.size() && !is_blank(text[k])) ++k;
        return text.substr(start, k - start);
    }

    static bool same_word(std::string_view word, std::string_view known) {
        if (word.size() != known.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if ((is_upper(word[i]) ? static_cast<char>(word[i] + 32) : word[i]) != known[i]) return false;
        return true;
    }

    // Protocol lines that carry a password: an FTP or POP3 trace's "> PASS X"
    // and "PASS X" after a "USER" line, IMAP's tagged "a001 LOGIN u X",
    // IRC's "NickServ IDENTIFY X", and network devices' "key X" and
    // "key-string X". A test runner's "PASS  src/a.test.js" and go test's "PASS" stay.
    void protocol_line(std::string_view text, std::size_t b, std::size_t name_end) {
        const bool after_user = user_line_;
        user_line_ = false;
        // Most lines start with a word none of the forms starts with: told by its first byte,
        // or by a first word longer than any of theirs ("tacacs-server"), read no further.
        // A word that starts with a letter or digit is one of theirs only when it is all name characters.
        if (text.empty() || !(is_alnum(text[0]) || text[0] == '>' || text[0] == '-' || text[0] == '/')) return;
        constexpr std::size_t kLongestFirst = 13;
        std::size_t k = name_end;
        if (is_alnum(text[0])) {
            if (k < text.size() && !is_blank(text[k])) return;
        } else {
            const std::size_t limit = std::min(text.size(), kLongestFirst + 1);
            for (k = 0; k < limit && !is_blank(text[k]);) ++k;
        }
        if (k > kLongestFirst) return;
        const std::string_view first = text.substr(0, k);
        bool device = false, message = false;
        switch (first[0]) {
            case '>':
            case '-':
                if ((first == ">" || first == "-->") && word_at(text, k) == "PASS") only_word_after(text, b, k);
                return;
            case 'U':
                user_line_ = first == "USER";
                return;
            case 'P':
                if (first == "PASS") {
                    if (after_user) only_word_after(text, b, k);
                    return;
                }
                message = same_word(first, "privmsg");
                break;
            case 'p':
                message = same_word(first, "privmsg");
                break;
            case 'k':
            case 'K':
                if (same_word(first, "key-string")) only_word_after(text, b, k);
                return;
            case '/':
                message = same_word(first, "/msg") || same_word(first, "/ns") || same_word(first, "/quote");
                break;
            case 't': case 'T': case 'r': case 'R': case 'c': case 'C': case 's': case 'S': case 'n': case 'N':
                device = same_word(first, "tacacs-server") || same_word(first, "radius-server") ||
                         same_word(first, "crypto") || same_word(first, "snmp-server") || same_word(first, "ntp");
                break;
            default:
                break;
        }
        if (!device && !message) {
            // IMAP's tag ("a001") before "LOGIN user password".
            if (first.size() > 8) return;
            bool digit = false;
            for (char c : first) {
                if (!is_alnum(c)) return;
                digit = digit || is_digit(c);
            }
            if (digit && same_word(word_at(text, k), "login") && !word_at(text, k).empty()) only_word_after(text, b, k);
            return;
        }
        std::string_view previous = first;
        for (std::size_t j = k; j < text.size();) {
            const std::string_view word = word_at(text, j);
            if (word.empty()) return;
            if ((device && same_word(word, "key")) ||
                (message && (same_word(word, "identify") || same_word(word, ":identify")) &&
                 (same_word(previous, "nickserv") || same_word(previous, "/ns")))) {
                std::size_t at = j;
                // "key 7 X": the digit says how the key is written.
                if (const std::string_view kind = word_at(text, at); kind.size() == 1 && is_digit(kind[0])) j = at;
                at = j;
                const std::string_view value = word_at(text, at);
                if (!value.empty()) value_word(b, text, at - value.size(), at);
                return;
            }
            previous = word;
        }
    }

    // The word after `k` as a secret when it is the line's last.
    void only_word_after(std::string_view text, std::size_t b, std::size_t k) {
        const std::string_view value = word_at(text, k);
        if (value.empty() || !word_at(text, k).empty()) return;
        const std::size_t end = static_cast<std::size_t>(value.data() - text.data()) + value.size();
        value_word(b, text, end - value.size(), end);
    }

    // The word of `text` in [from, to) as a secret, unless it only stands in for one.
    void value_word(std::size_t b, std::string_view text, std::size_t from, std::size_t to) {
        const std::string_view value = text.substr(from, to - from);
        if (value.empty() || is_reference_or_placeholder(value) || placeholder_at(t_, b + from)) return;
        add(b + from, b + to);
    }

    // A line that is a secret's name and its value: a configuration file's
    // "requirepass X" or "Pass X" (two words, the value quoted or coined), and
    // terraform's plan "~ password = "old" -> "new"", whose new side is masked too.
    void named_line(std::string_view text, std::size_t b, std::size_t name_end) {
        std::size_t k = 0;
        if (text.size() > 2 && (text[0] == '~' || text[0] == '+' || text[0] == '-') && text[1] == ' ') k = 2;
        while (k < text.size() && is_blank(text[k])) ++k;
        const std::size_t name_begin = k;
        if (k == 0) k = name_end;
        while (k < text.size() && is_name_char(text[k])) ++k;
        if (k == name_begin || k == text.size() || !is_blank(text[k])) return;
        const std::string_view name = text.substr(name_begin, k - name_begin);
        while (k < text.size() && is_blank(text[k])) ++k;
        // Most lines are neither: the name is judged only for the two shapes.
        std::size_t arrow = npos;
        if (k < text.size() && text[k] == '=') {
            arrow = text.find(" -> ", k);
            if (arrow == npos) return;
        } else if (name_begin > 0 || std::memchr(text.data() + k, ' ', text.size() - k) ||
                   std::memchr(text.data() + k, '\t', text.size() - k)) {
            return;
        }
        bool qualified = false;
        if (classify_name(name, &qualified) == NameKind::None || qualified) return;
        if (arrow != npos) {
            value_at(text, b, arrow + 4, true);
            return;
        }
        // A test runner's "PASS  src/a.test.js" is a status, not a setting.
        if (name.starts_with("PASS")) return;
        value_at(text, b, k, false);
    }

    // The value at `v` to the line's end, when it is one word and may be a secret.
    void value_at(std::string_view text, std::size_t b, std::size_t v, bool any) {
        std::string_view value = text.substr(v);
        std::size_t lead = 0;
        const bool quoted = value.size() >= 2 && is_quote(value.front()) && value.back() == value.front();
        if (quoted) {
            value = value.substr(1, value.size() - 2);
            lead = 1;
        }
        if (value.empty() || std::any_of(value.begin(), value.end(), [](char c) { return is_blank(c); })) return;
        if (is_harmless_word(value) || is_reference_or_placeholder(value) || is_number(value) || looks_like_path(value) ||
            !(any || quoted || is_coined_word(value)))
            return;
        add(b + v + lead, b + v + lead + value.size());
    }

    // Armour lines ("-----BEGIN CERTIFICATE-----", also after "gpgsig ") and
    // MIME part headers set what the next block's body is.
    void frame_line(std::string_view text) {
        // An armour line ends in its dashes ("gpgsig -----BEGIN PGP SIGNATURE-----").
        // Most lines end in another byte: told before the compare.
        const bool dashes = text.size() >= 5 && text.back() == '-' && text.ends_with("-----");
        if (const auto at = dashes ? text.find("-----") : npos; at != npos) {
            const std::string_view rest = text.substr(at + 5);
            if (rest.starts_with("BEGIN ")) {
                const auto close = rest.find("-----");
                public_label_ = close != npos && is_public_label(rest.substr(6, close - 6));
                mime_readable_ = false;
                return;
            }
            if (rest.starts_with("END ")) {
                public_label_ = false;
                return;
            }
        }
        if (!text.empty() && (text[0] | 0x20) == 'c' && starts_with_ignoring_case(text, "content-type:")) {
            std::string_view type = text.substr(13);
            while (!type.empty() && is_blank(type.front())) type.remove_prefix(1);
            mime_readable_ = starts_with_ignoring_case(type, "image/") || starts_with_ignoring_case(type, "text/");
            return;
        }
        // A MIME boundary ends the part.
        if (text.size() > 2 && text[0] == '-' && text[1] == '-' && text[2] != '-') mime_readable_ = false;
    }

    // A header row whose cells are names, one of them a secret's; the rows after it with as many cells.
    // Cells split by tabs, commas or '|' (psql's aligned output, a box or Markdown table, whose
    // outer '|' and rule lines "---+---" are no cells).
    void table_line(std::string_view text, std::size_t b, std::size_t name_end) {
        // Both forms start with bytes few lines start with: a diff's "-" is seldom followed by '['.
        if (expanded_ || (text.size() > 10 && text[1] == '[' && text[0] == '-' && text.starts_with("-[ RECORD "))) {
            expanded_line(text, b);
            return;
        }
        if ((aligned_column_ != npos || (text.size() > 4 && is_upper(text[1]) && is_upper(text[0]))) &&
            aligned_line(text, b))
            return;
        char sep = columns_ > 0 ? sep_ : '\0';
        if (sep == '\0') {
            // A header starts with a name and a separator: most lines fail at their first word.
            std::size_t k = 0;
            if (k < text.size() && text[k] == '|') {
                ++k;
                while (k < text.size() && text[k] == ' ') ++k;
            }
            if (k < text.size() && text[k] == '"') ++k;
            if (k == 0) k = name_end;
            while (k < text.size() && is_name_char(text[k])) ++k;
            if (k < text.size() && text[k] == '"') ++k;
            if (k < text.size() && (text[k] == '\t' || text[k] == ',')) sep = text[k];
            while (k < text.size() && text[k] == ' ') ++k;
            if (k < text.size() && text[k] == '|') sep = '|';
        }
        if (sep == '\0') {
            columns_ = 0;
            return;
        }
        if (sep == '|') {
            if (columns_ > 0 && text.find_first_not_of("-+|:= ") == npos) return;  // a rule line
            if (text.starts_with('|')) {
                text.remove_prefix(1);
                ++b;
            }
            if (text.ends_with('|')) text.remove_suffix(1);
        }
        std::size_t cells = 0, column = npos;
        bool header = true;
        std::size_t secret_begin = 0, secret_end = 0;
        for (std::size_t k = 0; k <= text.size() && cells < kMaxColumns; ++cells) {
            std::size_t end = text.find(sep, k);
            if (end == npos) end = text.size();
            std::size_t cb = k, ce = end;
            while (cb < ce && (is_blank(text[cb]) || text[cb] == '"')) ++cb;
            while (ce > cb && (is_blank(text[ce - 1]) || text[ce - 1] == '"')) --ce;
            const std::string_view cell = text.substr(cb, ce - cb);
            if (cells == secret_column_) {
                secret_begin = b + cb;
                secret_end = b + ce;
            }
            if (cell.empty() || !std::all_of(cell.begin(), cell.end(), is_name_char)) {
                header = false;
            } else if (column == npos) {
                bool qualified = false;
                if (classify_name(cell, &qualified) != NameKind::None && !qualified) column = cells;
            }
            k = end + 1;
        }
        if (columns_ > 0 && cells == columns_ && sep == sep_) {
            const std::string_view value = t_.substr(secret_begin, secret_end - secret_begin);
            // A drawn table's cell of words is a description, not a secret.
            const bool words = sep_ == '|' && value.find(' ') != npos;
            if (!words && !is_harmless_word(value) && !is_reference_or_placeholder(value))
                add(secret_begin, secret_end);
            return;
        }
        columns_ = header && column != npos && (sep != '|' || cells >= 2) ? cells : 0;
        secret_column_ = column;
        sep_ = sep;
    }

    // psql's expanded display ("-[ RECORD 1 ]---" then "name | value" rows): a row
    // whose name says secret holds it on the right; a line of another shape ends the display.
    void expanded_line(std::string_view text, std::size_t b) {
        columns_ = 0;
        if (text.starts_with("-[ RECORD ")) {
            expanded_ = true;
            return;
        }
        const std::size_t bar = text.find('|');
        if (bar == npos) {
            expanded_ = false;
            return;
        }
        std::string_view name = text.substr(0, bar);
        while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
        std::size_t vb = bar + 1, ve = text.size();
        while (vb < ve && is_blank(text[vb])) ++vb;
        if (ve > vb && text[ve - 1] == '+') --ve;  // a value psql wraps goes on in the next row
        while (ve > vb && is_blank(text[ve - 1])) --ve;
        const std::string_view value = text.substr(vb, ve - vb);
        bool qualified = false;
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char) ||
            classify_name(name, &qualified) == NameKind::None || qualified || value.find(' ') != npos ||
            is_harmless_word(value) || is_reference_or_placeholder(value))
            return;
        add(b + vb, b + ve);
    }

    // A header of capitals aligned by runs of spaces ("NAME   TOKEN   CREATED", as
    // kubectl, docker and gh print them): the rows under it hold the secret column's
    // value at its offset. True when the line was one of the table's.
    bool aligned_line(std::string_view text, std::size_t b) {
        if (aligned_column_ != npos) {
            const std::size_t at = aligned_column_;
            aligned_column_ = npos;
            if (at < text.size() && at > 0 && is_blank(text[at - 1]) && !is_blank(text[at])) {
                std::size_t e = at;
                while (e < text.size() && !is_blank(text[e])) ++e;
                const std::string_view value = text.substr(at, e - at);
                if (!is_harmless_word(value) && !is_reference_or_placeholder(value)) add(b + at, b + e);
                aligned_column_ = at;
                return true;
            }
            // A line of another shape ends the table; it may start one of its own.
            if (text.empty() || !is_upper(text[0])) return false;
        }
        std::size_t columns = 0, secret = npos;
        for (std::size_t k = 0; k < text.size();) {
            const std::size_t begin = k;
            // A title: capitals, digits and '_', words of it one space apart ("CONTAINER ID").
            while (k < text.size() && (is_upper(text[k]) || is_digit(text[k]) || text[k] == '_' ||
                                       (text[k] == ' ' && k + 1 < text.size() && text[k + 1] != ' ')))
                ++k;
            if (k == begin || (k < text.size() && text[k] != ' ')) return false;
            // A title of words is read as one name ("API KEY" as API_KEY).
            constexpr std::size_t kLongestTitle = 48;
            if (secret == npos && k - begin <= kLongestTitle) {
                char title[kLongestTitle];
                std::replace_copy(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                  text.begin() + static_cast<std::ptrdiff_t>(k), title, ' ', '_');
                bool qualified = false;
                if (classify_name(std::string_view(title, k - begin), &qualified) != NameKind::None && !qualified)
                    secret = begin;
            }
            ++columns;
            const std::size_t gap = k;
            while (k < text.size() && text[k] == ' ') ++k;
            if (k < text.size() && k - gap < 2) return false;
        }
        if (columns < 2 || secret == npos) return false;
        aligned_column_ = secret;
        return true;
    }

    // Where the first "eyJ" at or after `from` starts, or n_: found by its rare 'J'.
    std::size_t next_jwt_start(std::size_t from) const {
        for (std::size_t j = from + 2; j < n_;) {
            const void* found = std::memchr(t_.data() + j, 'J', n_ - j);
            if (!found) break;
            j = static_cast<std::size_t>(static_cast<const char*>(found) - t_.data());
            if (t_[j - 1] == 'y' && t_[j - 2] == 'e') return j - 2;
            ++j;
        }
        return n_;
    }

    // A JWT at `at` whose parts are split by line breaks; returns where the search goes on.
    std::size_t jwt(std::size_t at) {
        if (at > 0 && is_token_char(t_[at - 1])) return at;
        std::size_t k = at;
        std::size_t parts = 0;
        bool broken = false, payload = false;
        std::size_t end = at;
        while (parts < 3) {
            const std::size_t run = k;
            while (k < n_ && is_token_char(t_[k])) ++k;
            if (k - run < 8) break;
            if (parts == 1) payload = t_.substr(run, 3) == "eyJ";
            end = k;
            if (++parts == 3) break;
            // The dot, with a line break before or after it, or a line break alone.
            std::size_t d = k;
            bool gap_break = false;
            auto skip_break = [&] {
                if (d >= n_ || (t_[d] != '\r' && t_[d] != '\n')) return;
                if (t_[d] == '\r') ++d;
                if (d < n_ && t_[d] == '\n') ++d;
                while (d < n_ && is_blank(t_[d])) ++d;
                gap_break = true;
            };
            skip_break();
            const bool dot = d < n_ && t_[d] == '.';
            if (dot) {
                ++d;
                skip_break();
            }
            if (!dot && !gap_break) break;
            broken |= gap_break;
            k = d;
        }
        if (parts == 3 && broken && payload) {
            add(at, end);
            return end;
        }
        return at + 1;
    }

    std::string_view t_;
    std::size_t n_;
    std::vector<SecretSpan>& out_;
    std::size_t block_begin_ = 0, block_end_ = 0, width_ = 0, block_lines_ = 0;
    bool named_ = false;        // the block began after a secret's name on its first line
    bool public_label_ = false;  // inside an armoured block whose label is a public kind
    bool mime_readable_ = false;  // inside a MIME part of an image or text type
    bool user_line_ = false;      // the line before was a protocol trace's "USER u"
    std::size_t jwt_done_ = 0;  // the text before this offset was read as a JWT
    std::size_t jwt_next_ = 0;  // the first "eyJ" at or after the current line's text, or n_
    std::size_t columns_ = 0, secret_column_ = npos;
    char sep_ = '\0';
    bool expanded_ = false;  // inside psql's expanded display, after a "-[ RECORD n ]" line
    std::size_t aligned_column_ = npos;  // where a space-aligned table's secret column starts
};

}  // namespace

void split_line_spans(std::string_view text, std::vector<SecretSpan>& out) { SplitLines(text, out).run(); }

}  // namespace orvik::sanitize::detail
