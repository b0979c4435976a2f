// Text checks of the Bash analysis, run on the trimmed command before any parse.
#include "bash_security/text_checks.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::bash_security {

bool has_control_characters(std::string_view text) {
    // As plain char, which may be signed, the bytes of non-ASCII UTF-8 would be negative and count
    // as control characters.
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t' && c != '\n') return true;
    return false;
}

bool has_invisible_whitespace(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = util::decode_utf8(text, i);
        i += step.length;
        const char32_t cp = step.code_point;
        // Undecodable bytes are skipped; the index has already moved past them, so the loop still
        // advances.
        if (!step.valid) continue;
        if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 ||
            cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
            return true;
    }
    return false;
}

bool has_zsh_equals_expansion(std::string_view text) {
    // Written as i + 1 because size() - 1 would wrap around on empty text.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '=') continue;
        const char next = text[i + 1];
        const bool word_start = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_';
        if (!word_start) continue;
        // Must come before the look at text[i - 1], which does not exist here.
        if (i == 0) return true;
        const char before = text[i - 1];
        // "ls =cat" matches by the space, while "A=b" does not, since "A" stands before the sign.
        if (before == '\t' || before == ' ' || before == '&' || before == ';' || before == '|') return true;
    }
    return false;
}

bool is_identifier(std::string_view name) {
    // The empty test comes first because front() needs at least one character.
    if (name.empty() || util::is_ascii_digit(name.front())) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c == '_' || util::is_ascii_alpha(c) || util::is_ascii_digit(c); });
}

bool has_escaped_whitespace(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) continue;
        const char next = text[i + 1];
        if (next == ' ' || next == '\t') return true;
        if (next == '\n') {
            // With a blank before the backslash the line break falls between words and passes; in
            // "a\", line feed, "b" it would join two halves of one word, so that is reported.
            const bool continuation = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n';
            if (!continuation) return true;
        }
    }
    return false;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Two leading separators: \\host\share, //host/share, and the device paths that
// begin \\?\ or \\.\ (\\?\UNC\host, \\?\GLOBALROOT\Device\Mup\host reach other
// computers too). Also the NT form \??\.
bool is_remote_path(std::string_view path) {
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
    // Four characters are needed before path[3] may be read.
    return path.size() >= 4 && is_separator(path[0]) && path[1] == '?' && path[2] == '?' && is_separator(path[3]);
}

}  // namespace

bool names_another_computer(std::string_view argument) {
    std::size_t start = 0;
    // Runs one step past the last character, so the end of the text closes the final item as a
    // comma would. An empty item matches nothing.
    for (std::size_t i = 0; i <= argument.size(); ++i) {
        if (i < argument.size() && argument[i] != ',') continue;
        std::string_view item = argument.substr(start, i - start);
        start = i + 1;
        if (is_remote_path(item)) return true;
        // Skips both colons: "X::\\host\share" is tested as "\\host\share".
        if (const auto provider = item.find("::"); provider != std::string_view::npos &&
                                                    is_remote_path(item.substr(provider + 2)))
            return true;
        // Cuts at the first "=", so "if=//host/share" is tested as "//host/share".
        if (const auto eq = item.find('='); eq != std::string_view::npos && is_remote_path(item.substr(eq + 1)))
            return true;
        if (item.starts_with('-'))
            if (const auto colon = item.find(':'); colon != std::string_view::npos &&
                                                   is_remote_path(item.substr(colon + 1)))
                return true;
    }
    return false;
}

}  // namespace orvik::bash_security
