// The control-character filter for text shown on a terminal.
#include "util/terminal_text.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace orvik::util {
namespace {

// The bidirectional embeddings, overrides and isolates: shown raw they reorder
// what the terminal displays, so a command could read as another one. The
// marks (U+200E, U+200F, U+061C) only lean neutral characters and are common
// in right-to-left text, so they stay.
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// Where the text's last character starts when it is cut short, else the text's size.
std::size_t unfinished_tail(std::string_view text) {
    const std::size_t back = text.size() < 3 ? text.size() : 3;
    for (std::size_t i = text.size() - back; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xC2 && i + sequence_length(lead) > text.size()) return i;
    }
    return text.size();
}

}  // namespace

std::string TerminalText::filter(std::string_view piece) {
    std::string text = std::exchange(held_, {});
    text.append(piece);
    const std::size_t end = unfinished_tail(text);
    held_ = text.substr(end);
    std::string out;
    out.reserve(end);
    for (std::size_t i = 0; i < end;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
                out += fmt::format("\\x{:02x}", c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const auto step = decode_utf8(std::string_view(text).substr(0, end), i);
        const std::size_t length = step.valid ? step.length : 1;
        if (step.valid && ((step.code_point >= 0x80 && step.code_point <= 0x9F) || is_bidi_control(step.code_point)))
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(step.code_point));
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string TerminalText::finish() { return std::exchange(held_, {}); }

std::string terminal_text(std::string_view text) {
    TerminalText filter;
    std::string out = filter.filter(text);
    out += filter.finish();
    return out;
}

}  // namespace orvik::util
