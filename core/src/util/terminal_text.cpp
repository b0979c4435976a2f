// The control-character filter for text shown on a terminal.
#include "util/terminal_text.hpp"

#include <fmt/format.h>

namespace orvik::util {

std::string TerminalText::filter(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    std::size_t i = 0;
    if (held_lead_) {
        held_lead_ = false;
        if (!piece.empty() && static_cast<unsigned char>(piece[0]) >= 0x80 &&
            static_cast<unsigned char>(piece[0]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(piece[0]));
            i = 1;
        } else {
            out += '\xC2';
        }
    }
    for (; i < piece.size(); ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2) {
            if (i + 1 == piece.size()) {
                held_lead_ = true;
                break;
            }
            const auto next = static_cast<unsigned char>(piece[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{:04x}", next);
                ++i;
            } else {
                out += '\xC2';
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string TerminalText::finish() {
    if (!held_lead_) return {};
    held_lead_ = false;
    return "\xC2";
}

std::string terminal_text(std::string_view text) {
    TerminalText filter;
    std::string out = filter.filter(text);
    out += filter.finish();
    return out;
}

}  // namespace orvik::util
