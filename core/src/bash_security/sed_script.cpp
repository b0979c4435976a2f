// A small reader of GNU sed scripts: commands and their operands, never their meaning.
#include "bash_security/sed_script.hpp"

namespace orvik::bash_security {

namespace {

class SedReader {
public:
    SedReader(std::string_view script, std::vector<std::string>* reads) : s_(script), reads_(reads) {}

    // False: the script neither writes nor runs anything. True otherwise.
    bool writes_or_runs() {
        for (;;) {
            while (!at_end() && (is_blank(peek()) || peek() == '\n' || peek() == ';')) ++pos_;
            if (at_end()) return false;
            if (peek() == '#') {
                skip_to_line_end();
                continue;
            }
            if (!address()) return true;
            skip_blanks();
            if (!at_end() && peek() == ',') {
                ++pos_;
                skip_blanks();
                if (!second_address()) return true;
            }
            skip_blanks();
            while (!at_end() && peek() == '!') {
                ++pos_;
                skip_blanks();
            }
            if (at_end()) return true;
            if (command()) return true;
        }
    }

private:
    static bool is_blank(char c) { return c == ' ' || c == '\t'; }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }
    void skip_digits() {
        while (!at_end() && is_digit(peek())) ++pos_;
    }
    void skip_to_line_end() {
        while (!at_end() && peek() != '\n') ++pos_;
    }

    // Up to the unescaped delimiter, which is consumed. False when the text
    // or the line ends first (sed refuses that; we do not follow it). In a
    // regex the delimiter inside a bracket expression is an ordinary
    // character, as GNU sed reads it: in "s/[/]/#/w out" the pattern is "[/]"
    // and w a flag.
    bool delimited(char delim, bool in_regex = false) {
        while (!at_end()) {
            const char c = s_[pos_++];
            if (c == delim) return true;
            if (c == '\n') return false;
            if (c == '\\') {
                if (at_end()) return false;
                ++pos_;
            } else if (in_regex && c == '[' && !bracket()) {
                return false;
            }
        }
        return false;
    }
    bool regex(char delim) { return delimited(delim, true); }

    // After "[": to the "]" that closes it. A leading "^" and a leading "]"
    // are part of it; "[:", "[." and "[=" run to their own ":]", ".]", "=]";
    // a backslash is an ordinary character.
    bool bracket() {
        if (!at_end() && peek() == '^') ++pos_;
        if (!at_end() && peek() == ']') ++pos_;
        while (!at_end()) {
            const char c = s_[pos_++];
            if (c == '\n') return false;
            if (c == ']') return true;
            if (c == '[' && !at_end() && (peek() == ':' || peek() == '.' || peek() == '=')) {
                const char kind = s_[pos_++];
                for (;;) {
                    if (pos_ + 1 >= s_.size() || peek() == '\n') return false;
                    if (peek() == kind && s_[pos_ + 1] == ']') break;
                    ++pos_;
                }
                pos_ += 2;
            }
        }
        return false;
    }

    bool regex_address(char delim) {
        if (!regex(delim)) return false;
        while (!at_end() && (peek() == 'I' || peek() == 'M')) ++pos_;
        return true;
    }

    // An optional address; false only for one that cannot be read.
    bool address() {
        if (at_end()) return true;
        const char c = peek();
        if (is_digit(c)) {
            skip_digits();
            if (!at_end() && peek() == '~') {
                ++pos_;
                skip_digits();
            }
            return true;
        }
        if (c == '$') {
            ++pos_;
            return true;
        }
        if (c == '/') {
            ++pos_;
            return regex_address('/');
        }
        if (c == '\\') {
            ++pos_;
            if (at_end() || peek() == '\n' || peek() == '\\') return false;
            const char delim = s_[pos_++];
            return regex_address(delim);
        }
        return true;
    }

    bool second_address() {
        if (at_end()) return false;
        if (peek() == '+' || peek() == '~') {
            ++pos_;
            if (at_end() || !is_digit(peek())) return false;
            skip_digits();
            return true;
        }
        const std::size_t before = pos_;
        if (!address()) return false;
        return pos_ != before;
    }

    // After a command: only blanks, then the end, ";", a line feed, "}" or a comment.
    bool command_ends() {
        skip_blanks();
        if (at_end()) return true;
        const char c = peek();
        return c == ';' || c == '\n' || c == '}' || c == '#';
    }

    // Text of a, i and c: to the end of the line; a backslash keeps the next character.
    void text_argument() {
        while (!at_end() && peek() != '\n') {
            if (peek() == '\\') ++pos_;
            if (!at_end()) ++pos_;
        }
    }

    // GNU sed ends a label (and the version of v) at a blank, ";", "}" or "#",
    // and reads what follows as the next command: "b x w out" writes.
    void label_argument() {
        skip_blanks();
        while (!at_end() && !is_blank(peek()) && peek() != '\n' && peek() != ';' && peek() != '}' && peek() != '#')
            ++pos_;
    }

    // True when the command writes or runs, or cannot be read.
    bool command() {
        const char c = s_[pos_++];
        switch (c) {
            case '{':
            case '}':
                return false;
            case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N':
            case 'p': case 'P': case 'x': case 'z': case 'F':
                return !command_ends();
            case 'l': case 'L': case 'q': case 'Q':
                skip_blanks();
                skip_digits();
                return !command_ends();
            case 'a': case 'i': case 'c':
                text_argument();
                return false;
            case ':': case 'b': case 't': case 'T': case 'v':
                label_argument();
                return false;
            case 'r': case 'R': {
                // The file name runs to the end of the line, blanks before it dropped.
                skip_blanks();
                const std::size_t start = pos_;
                skip_to_line_end();
                if (reads_ && pos_ > start) reads_->emplace_back(s_.substr(start, pos_ - start));
                return false;
            }
            case 's':
                return substitute();
            case 'y': {
                if (at_end() || peek() == '\n' || peek() == '\\') return true;
                const char delim = s_[pos_++];
                if (!delimited(delim) || !delimited(delim)) return true;
                return !command_ends();
            }
            default:  // w, W, e, and anything unknown
                return true;
        }
    }

    bool substitute() {
        if (at_end() || peek() == '\n' || peek() == '\\') return true;
        const char delim = s_[pos_++];
        if (!regex(delim) || !delimited(delim)) return true;
        while (!at_end()) {
            const char f = peek();
            if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || is_digit(f)) {
                ++pos_;
                continue;
            }
            if (f == 'w' || f == 'e') return true;
            break;
        }
        return !command_ends();
    }

    std::string_view s_;
    std::vector<std::string>* reads_;
    std::size_t pos_ = 0;
};

}  // namespace

bool sed_script_writes_or_runs(std::string_view script, std::vector<std::string>* reads) {
    return SedReader(script, reads).writes_or_runs();
}

}  // namespace orvik::bash_security
