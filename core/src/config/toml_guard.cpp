// Scans TOML text the way its lexer splits it (strings, comments, the rest) before toml++ parses it.
#include "config/toml_guard.hpp"

#include <fmt/format.h>

#include <vector>

#include "util/utf8.hpp"

namespace orvik::config {

namespace {

// The code points for which toml++ 3.3's generated whitespace table has no
// answer (they fall into its `default: TOML_UNREACHABLE`), worked out from
// that table. Every other non-ASCII value is answered correctly.
bool is_unanswered_by_whitespace_test(char32_t c) {
    return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x2FFF) || (c >= 0x3001 && c <= 0x3057) ||
           (c >= 0xFB26 && c <= 0xFEFE);
}

// The non-ASCII characters that toml++ does answer as horizontal whitespace.
bool is_answered_whitespace(char32_t c) {
    return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
           (c >= 0x205F && c <= 0x2060) || c == 0x3000 || c == 0xFEFF;
}

enum class Context { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::optional<TomlGuardError> run() {
        // A leading byte-order mark is skipped by the parser itself.
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        while (pos_ < text_.size()) {
            if (auto error = step()) return error;
        }
        return std::nullopt;
    }

private:
    std::optional<TomlGuardError> step() {
        const unsigned char byte = static_cast<unsigned char>(text_[pos_]);
        if (byte >= 0x80) return non_ascii();
        const char c = static_cast<char>(byte);
        // TOML allows none anywhere (a line break, a tab and a CR ending a line aside).
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F)
            return error_here(fmt::format("the control character U+{:04X} is not allowed", unsigned(byte)));
        switch (context_) {
            case Context::Plain:
                if (c == '#') {
                    context_ = Context::Comment;
                    bare_ = false;
                } else if ((c == '"' || c == '\'') && opens_string()) {
                    const bool multi = text_.substr(pos_, 3) == (c == '"' ? "\"\"\"" : "'''");
                    context_ = c == '"' ? (multi ? Context::MultiBasic : Context::Basic)
                                        : (multi ? Context::MultiLiteral : Context::Literal);
                    last_ = c;
                    if (multi) return advance_ascii(3);
                } else {
                    structure(c);
                }
                break;
            case Context::Comment:
                if (c == '\n') {
                    context_ = Context::Plain;
                    structure(c);
                }
                break;
            case Context::Basic:
                if (c == '\\') {
                    advance_ascii(1);
                    // The escaped character is skipped; a non-ASCII one is an invalid escape the parser reports.
                    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) < 0x80) advance_ascii(1);
                    return std::nullopt;
                }
                if (c == '"' || c == '\n') context_ = Context::Plain;
                break;
            case Context::Literal:
                if (c == '\'' || c == '\n') context_ = Context::Plain;
                break;
            case Context::MultiBasic:
                if (c == '\\') {
                    advance_ascii(1);
                    return after_backslash();
                }
                if (text_.substr(pos_, 3) == "\"\"\"") return close_multi('"');
                break;
            case Context::MultiLiteral:
                if (text_.substr(pos_, 3) == "'''") return close_multi('\'');
                break;
        }
        return advance_ascii(1);
    }

    // A quote opens a string only where TOML allows one: at the start of a key
    // (a line, a header, an inline table, after a dot) or of a value (after an
    // equals sign, in an array). Elsewhere, as inside a number or a date, the
    // parser reads it as part of a bare value and asks of every character after
    // it whether it is whitespace, so what follows counts as outside a string.
    bool opens_string() const {
        if (bare_) return false;
        switch (last_) {
            case '\n':
            case '=':
            case '[':
            case '{':
            case ',': return true;
            case '.': return !in_value();
            default: return false;
        }
    }

    bool in_value() const {
        if (levels_.empty()) return after_equals_;
        const Level& level = levels_.back();
        return level.kind == '[' || (level.kind == '{' && level.after_equals);
    }

    // Whether `c` ends a bare key or value. The parser scans a bare value (a number,
    // a date, a word) through anything up to whitespace, a closing bracket, a comma
    // or a comment, quotes and brackets included; a bare key ends at a dot or an
    // equals sign as well.
    static bool ends_bare(char c, bool value) {
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
            case '\n':
            case ']':
            case '}':
            case ',': return true;
            case '.':
            case '=': return !value;
            default: return false;
        }
    }

    // Follows keys, values, arrays, inline tables and headers, as far as opens_string() needs.
    void structure(char c) {
        if (bare_) {
            if (!ends_bare(c, in_value())) {
                last_ = c;
                return;
            }
            bare_ = false;
        }
        if (c == ' ' || c == '\t' || c == '\r') return;
        if (c == '\n') {
            // Arrays go on over lines; anything else ends with its line.
            if (!levels_.empty() && levels_.back().kind == '[') return;
            levels_.clear();
            after_equals_ = false;
            last_ = '\n';
            return;
        }
        switch (c) {
            case '=':
                if (levels_.empty())
                    after_equals_ = true;
                else
                    levels_.back().after_equals = true;
                break;
            case '[':
                if (in_value())
                    levels_.push_back({'[', false});
                else if (levels_.empty())
                    levels_.push_back({'h', false});  // a table header; "[[" stays one
                break;
            case ']':
                if (!levels_.empty() && levels_.back().kind != '{') levels_.pop_back();
                break;
            case '{':
                if (in_value()) levels_.push_back({'{', false});
                break;
            case '}':
                if (!levels_.empty() && levels_.back().kind == '{') levels_.pop_back();
                break;
            case ',':
                if (!levels_.empty() && levels_.back().kind == '{') levels_.back().after_equals = false;
                break;
            case '.':
                if (in_value()) bare_ = true;
                break;
            default:
                bare_ = true;
                break;
        }
        last_ = c;
    }

    // Inside a multi-line basic string the parser asks whether the character
    // after a backslash is whitespace, and after a line-ending backslash it
    // asks of every character until the first that is not.
    std::optional<TomlGuardError> after_backslash() {
        bool skipping = false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (static_cast<unsigned char>(c) < 0x80) {
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                    skipping = true;
                    advance_ascii(1);
                    continue;
                }
                // An ordinary escape: its character is not a quote or a backslash of the string.
                if (!skipping) advance_ascii(1);
                return std::nullopt;
            }
            const auto step = util::decode_utf8(text_, pos_);
            if (!step.valid) return std::nullopt;
            if (is_unanswered_by_whitespace_test(step.code_point)) {
                return error_here(fmt::format("the character U+{:04X} cannot follow a backslash here",
                                              static_cast<std::uint32_t>(step.code_point)));
            }
            if (!is_answered_whitespace(step.code_point)) return std::nullopt;
            pos_ += step.length;
            ++column_;
        }
        return std::nullopt;
    }

    // Up to two more quotes right before the closing three belong to the string.
    std::optional<TomlGuardError> close_multi(char quote) {
        std::size_t run = 0;
        while (pos_ + run < text_.size() && text_[pos_ + run] == quote && run < 5) ++run;
        context_ = Context::Plain;
        return advance_ascii(run);
    }

    std::optional<TomlGuardError> non_ascii() {
        const auto step = util::decode_utf8(text_, pos_);
        if (!step.valid) {
            // The parser stops at ill-formed UTF-8 before anything after it.
            pos_ = text_.size();
            return std::nullopt;
        }
        if (context_ == Context::Plain) {
            return error_here(fmt::format("the character U+{:04X} may only stand in a string or a comment",
                                          static_cast<std::uint32_t>(step.code_point)));
        }
        pos_ += step.length;
        ++column_;
        return std::nullopt;
    }

    std::optional<TomlGuardError> advance_ascii(std::size_t count) {
        for (std::size_t i = 0; i < count && pos_ < text_.size(); ++i, ++pos_) {
            if (text_[pos_] == '\n') {
                ++line_;
                column_ = 1;
            } else {
                ++column_;
            }
        }
        return std::nullopt;
    }

    TomlGuardError error_here(std::string description) const {
        return TomlGuardError{.line = line_, .column = column_, .description = std::move(description)};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 1;
    Context context_ = Context::Plain;
    struct Level {
        char kind;  // '[' an array, '{' an inline table, 'h' a table header
        bool after_equals;
    };
    // The last character outside strings and comments that is no blank; a string counts as its quote.
    char last_ = '\n';
    std::vector<Level> levels_;
    bool after_equals_ = false;
    // Inside a bare key or value, where no quote or bracket means anything to the parser.
    bool bare_ = false;
};

}  // namespace

std::optional<TomlGuardError> find_unsafe_toml_character(std::string_view text) { return Scanner(text).run(); }

}  // namespace orvik::config
