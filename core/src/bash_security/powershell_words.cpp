// read_powershell_words: a small reader of PowerShell's argument mode, strict where it cannot follow.
#include "bash_security/powershell_words.hpp"

#include <string_view>

#include "bash_security/powershell.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::bash_security {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }
// The bar is included, so each stage of a pipeline becomes a command of its own. `&` is left out
// because at a command's start it is the call operator, which ends nothing.
bool ends_command(char c) { return c == ';' || c == '\n' || c == '\r' || c == '|'; }

// The character a backtick escape at `at` (the backtick) stands for, and the
// bytes it spans. "`u{64}" is a code point, "`n" a control character, any
// other the character itself.
std::size_t undo_escape(std::string_view s, std::size_t at, std::string& out) {
    // A backtick at the very end stands for nothing but still spans one byte; a result of zero
    // would keep the reader's loop on the same position.
    if (at + 1 >= s.size()) return 1;
    const char next = s[at + 1];
    constexpr std::string_view kLetters = "0abefnrtv";
    // The two tables pair up by index: `t` is at 7 and so is the tab. The length must be given
    // because the first character is a NUL, at which a plain literal would end.
    constexpr std::string_view kControls("\0\a\b\x1b\f\n\r\t\v", 9);
    if (const auto k = kLetters.find(next); k != std::string_view::npos) {
        out.push_back(kControls[k]);
        return 2;
    }
    if (next == 'u' && at + 2 < s.size() && s[at + 2] == '{') {
        const auto close = s.find('}', at + 3);
        const auto digits = close == std::string_view::npos ? std::string_view() : s.substr(at + 3, close - at - 3);
        char32_t cp = 0;
        // Six digits at most, so the value stays below 2^24 and cannot overflow.
        bool hex = !digits.empty() && digits.size() <= 6;
        for (char d : digits) {
            hex = hex && util::is_ascii_hex_digit(d);
            cp = cp * 16 + static_cast<char32_t>(hex ? util::hex_digit_value(d) : 0);
        }
        // For "`u{41}" the brace closes at offset 5, the digits are "41", an `A` is appended and 6
        // bytes are spanned. A malformed form falls through and is read as an escaped `u`, leaving
        // the brace to the caller.
        if (hex) {
            util::append_utf8(out, cp);
            return close - at + 1;
        }
    }
    // The whole code point is taken, so a multi-byte character is not cut in two.
    const auto step = util::decode_utf8(s, at + 1);
    out.append(s.substr(at + 1, step.length));
    return 1 + step.length;
}

// A state machine over the text: step() consumes one piece at i_ and returns true, or returns
// false to give up on the whole text. Characters gather in word_, finished words in words_,
// finished commands in commands_.
class WordReader {
public:
    explicit WordReader(std::string_view s) : s_(s) {}

    std::optional<std::vector<PowerShellWords>> read() {
        while (i_ < s_.size()) {
            if (!step()) return std::nullopt;
        }
        // Commands already read are dropped as well when a quote stays open, so a caller gets the
        // full list or nothing.
        if (quote_) return std::nullopt;
        // The last command may have no separator after it, so the end of the text closes it.
        end_command(s_.size());
        return std::move(commands_);
    }

private:
    // One character or construct outside a word's quotes, or inside them.
    bool step() {
        const char c = s_[i_];
        if (quote_ == '\'') {
            // A doubled quote is one literal quote: 'it''s' gives it's. This must be tested before
            // the closing quote, which would otherwise end the string early.
            if (c == '\'' && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') return take("'", 2);
            if (c == '\'')
                quote_ = 0;
            else
                word_.push_back(c);
            ++i_;
            return true;
        }
        if (quote_ == '"') {
            if (c == '"' && i_ + 1 < s_.size() && s_[i_ + 1] == '"') return take("\"", 2);
            // Escapes are undone before the `$` test below, so "`$x" is the literal text $x and
            // leaves the word known.
            if (c == '`') {
                i_ += undo_escape(s_, i_, word_);
                return true;
            }
            if (c == '"')
                quote_ = 0;
            else
                word_.push_back(c);
            // "$x" and "$(...)" expand inside double quotes.
            unknown_ |= c == '$';
            ++i_;
            return true;
        }
        if (is_blank(c)) {
            end_word();
            ++i_;
            return true;
        }
        // Must come before the general escape branch, which would put the line break into the
        // word.
        if (c == '`' && i_ + 1 < s_.size() && (s_[i_ + 1] == '\n' || s_[i_ + 1] == '\r')) {
            end_word();  // a line continuation
            i_ += s_.substr(i_ + 1, 2) == "\r\n" ? 3 : 2;
            return true;
        }
        if (c == '`') {
            in_word_ = true;
            i_ += undo_escape(s_, i_, word_);
            return true;
        }
        if (c == '\'' || c == '"') {
            // Set on the opening quote, so '' still becomes an argument, an empty one. in_word_
            // outlasts the closing quote, so a"b c"d is the single word `ab cd`.
            in_word_ = quoted_ = true;
            quote_ = c;
            ++i_;
            return true;
        }
        if (ends_command(c)) {
            end_command(i_);
            ++i_;
            return true;
        }
        if (c == '&') {
            // The call operator at a command's start; elsewhere "&&" or a background job.
            if (in_word_ || !words_.empty()) end_command(i_);
            ++i_;
            return true;
        }
        // Only a lone dot followed by a blank counts; `.\build.ps1` goes on to be read as a word.
        if (c == '.' && !in_word_ && words_.empty() && i_ + 1 < s_.size() && is_blank(s_[i_ + 1])) {
            ++i_;  // dot-sourcing runs the command as the call operator does
            return true;
        }
        if (c == '>') return skip_redirect();
        // Outside quotes these can enclose or feed other code whose words cannot be listed, so the
        // whole text is given up.
        if (c == '<' || c == '(' || c == ')' || c == '{' || c == '}') return false;
        if (!in_word_ && (c == '#' || (c == '@' && i_ + 1 < s_.size() && (s_[i_ + 1] == '\'' || s_[i_ + 1] == '"'))))
            return false;  // a comment or a here-string
        // Variables, splats and arrays are what PowerShell evaluates.
        unknown_ |= c == '$' || c == ',' || (c == '@' && !in_word_);
        in_word_ = true;
        word_.push_back(c);
        ++i_;
        return true;
    }

    bool take(std::string_view text, std::size_t length) {
        word_ += text;
        i_ += length;
        return true;
    }

    // "2>$null", "*>>x", "2>&1": the operator, its stream number and its target are no words.
    bool skip_redirect() {
        // The digit belongs to the operator only when it touches it: `git log 2>$null` drops the
        // 2, while in `git log 2 >$null` the blank has already made it an argument.
        const bool stream_number = in_word_ && !quoted_ && !unknown_ && word_.size() == 1 &&
                                   (util::is_ascii_digit(word_[0]) || word_[0] == '*');
        if (stream_number) in_word_ = false, word_.clear();
        end_word();
        ++i_;
        if (i_ < s_.size() && s_[i_] == '>') ++i_;
        if (i_ < s_.size() && s_[i_] == '&') {
            i_ += i_ + 1 < s_.size() && util::is_ascii_digit(s_[i_ + 1]) ? 2 : 1;
            return true;
        }
        while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
        const std::size_t start = i_;
        // The target is skipped, not judged: any plain file name is dropped like $null and remains
        // only in the command's text. A quoted, escaped or computed target, or none at all, gives
        // up on the text.
        while (i_ < s_.size() && !is_blank(s_[i_]) && !ends_command(s_[i_]) && s_[i_] != '&') {
            if (s_[i_] == '\'' || s_[i_] == '"' || s_[i_] == '`' || s_[i_] == '(' || s_[i_] == '{') return false;
            ++i_;
        }
        return i_ > start;
    }

    void end_word() {
        if (!in_word_) return;
        // "--%" passes the rest of the line unparsed, and some hosts drop a
        // bare "--" before a native program sees it.
        if (!quoted_ && (word_ == "--%" || word_ == "--")) unknown_ = true;
        words_.push_back({std::move(word_), unknown_});
        // A moved-from string has no specified content, so it is cleared before the next word.
        word_.clear();
        in_word_ = quoted_ = unknown_ = false;
    }

    void end_command(std::size_t end) {
        end_word();
        if (!words_.empty()) {
            PowerShellWords command;
            // The name is moved out first; the loop then reads only the flag of word 0 and takes
            // values from word 1 on.
            command.name = std::move(words_.front().value);
            command.text = std::string(util::trim_white_space(s_.substr(begin_, end - begin_)));
            for (std::size_t k = 0; k < words_.size(); ++k) {
                // One unknown word, the name included, makes the whole command unknown.
                command.known = command.known && !words_[k].unknown;
                if (k > 0) command.arguments.push_back(std::move(words_[k].value));
            }
            commands_.push_back(std::move(command));
        }
        words_.clear();
        // Skips the separator at `end`, so `git log 2>$null; git status` gives the texts `git log
        // 2>$null` and `git status`.
        begin_ = end + 1;
    }

    struct Word {
        std::string value;
        bool unknown = false;
    };

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t begin_ = 0;
    char quote_ = 0;
    std::string word_;
    bool in_word_ = false;
    // Tells a quoted "--" or '2' from a bare one, for end_word and skip_redirect.
    bool quoted_ = false;
    bool unknown_ = false;
    std::vector<Word> words_;
    std::vector<PowerShellWords> commands_;
};

}  // namespace

std::optional<std::vector<PowerShellWords>> read_powershell_words(std::string_view text) {
    // The reader only views this string, so it must live until read() returns. Each command's text
    // is therefore cut from the converted text, not from the caller's.
    const std::string ascii = powershell_ascii_text(text, true);
    return WordReader(ascii).read();
}

// A plain search that needs no split into commands, so it also answers for text the reader gives
// up on. It matches anywhere, so `echo git` counts too.
bool powershell_text_names_git(std::string_view text) {
    std::string joined;
    for (char c : powershell_ascii_text(text, true))
        if (c != '`' && c != '\'' && c != '"') joined.push_back(c);
    joined = util::ascii_lower(joined);
    auto is_word = [](char c) { return util::is_ascii_alpha(c) || util::is_ascii_digit(c) || c == '_' || c == '-'; };
    // A rejected hit does not end the search: in `legit git` the one at 2 follows a letter, and
    // the one at 6 matches. A dot may follow but not precede, so `git.exe` counts and `.git` does
    // not; `git-lfs` fails on the hyphen.
    for (auto at = joined.find("git"); at != std::string::npos; at = joined.find("git", at + 1)) {
        const bool starts = at == 0 || !(is_word(joined[at - 1]) || joined[at - 1] == '.');
        const bool ends = at + 3 == joined.size() || !is_word(joined[at + 3]);
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace orvik::bash_security
