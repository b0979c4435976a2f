// Text checks of the Bash analysis, run on the trimmed command before any parse.
#include "bash_security/text_checks.hpp"

#include "util/utf8.hpp"

namespace orvik::bash_security {

bool has_control_characters(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t' && c != '\n') return true;
    return false;
}

bool has_invisible_whitespace(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = util::decode_utf8(text, i);
        i += step.length;
        const char32_t cp = step.code_point;
        if (!step.valid) continue;
        if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 ||
            cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
            return true;
    }
    return false;
}

bool has_zsh_equals_expansion(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '=') continue;
        const char next = text[i + 1];
        const bool word_start = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_';
        if (!word_start) continue;
        if (i == 0) return true;
        const char before = text[i - 1];
        if (before == '\t' || before == ' ' || before == '&' || before == ';' || before == '|') return true;
    }
    return false;
}

bool has_escaped_whitespace(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) continue;
        const char next = text[i + 1];
        if (next == ' ' || next == '\t') return true;
        if (next == '\n') {
            const bool continuation = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n';
            if (!continuation) return true;
        }
    }
    return false;
}

}  // namespace orvik::bash_security
