// Byte-level key handling of the console line editor.
#include "platform/line_editor.hpp"

#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::platform {
namespace {

std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

char32_t decode(const std::string& bytes) {
    const auto b = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(bytes[i])); };
    switch (bytes.size()) {
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

char32_t last_char(std::string_view text, std::size_t& start) {
    start = util::floor_char_boundary(text, text.size() - 1);
    return util::decode_utf8(text, start).code_point;
}

// Removes the last character and returns what takes it off the screen: a wide
// character covers two cells; a combining mark shares its base's cell, which is
// written again with what is left of it.
std::string erase_last(std::string& buffer) {
    std::size_t start = 0;
    const int width = util::terminal_columns(last_char(buffer, start));
    buffer.resize(start);
    if (width == 1) return "\b \b";
    if (width == 2) return "\b\b  \b\b";
    std::size_t base = buffer.size();
    while (base > 0) {
        const int base_width = util::terminal_columns(last_char(std::string_view(buffer).substr(0, base), base));
        if (base_width > 0) return std::string(std::size_t(base_width), '\b') + buffer.substr(base);
    }
    return {};
}

}  // namespace

LineEditor::Step LineEditor::feed(unsigned char byte) {
    switch (escape_) {
        case Escape::Start:
            // ESC [ and ESC O open a sequence; ESC with any other byte (Alt+key) is one unit.
            escape_ = byte == '[' ? Escape::Csi : byte == 'O' ? Escape::Ss3 : Escape::None;
            return Continue{};
        case Escape::Csi:
            if (byte >= 0x40 && byte <= 0x7E) escape_ = Escape::None;
            return Continue{};
        case Escape::Ss3:
            escape_ = Escape::None;
            return Continue{};
        case Escape::None:
            break;
    }
    if (pending_length_ != 0) {
        if ((byte & 0xC0) != 0x80) {
            pending_.clear();
            pending_length_ = 0;
            return feed(byte);
        }
        pending_ += char(byte);
        if (pending_.size() < pending_length_) return Continue{};
        const char32_t c = decode(pending_);
        const bool overlong = (pending_length_ == 3 && c < 0x800) || (pending_length_ == 4 && c < 0x10000);
        pending_.clear();
        pending_length_ = 0;
        if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return Continue{};
        return feed_char(c);
    }
    if (byte >= 0x80) {
        pending_length_ = sequence_length(byte);
        if (pending_length_ != 0) pending_ += char(byte);
        return Continue{};
    }
    switch (byte) {
        case 0x1B:
            escape_ = Escape::Start;
            return Continue{};
        case 0x04:
            if (buffer_.empty()) return EndOfInput{};
            return Continue{};
        case 0x7F:
        case 0x08:
            if (buffer_.empty()) return Continue{};
            return Continue{erase_last(buffer_)};
        case 0x0D:
        case 0x0A:
            return Line{std::exchange(buffer_, {})};
        default:
            return feed_char(byte);
    }
}

LineEditor::Step LineEditor::feed_char(char32_t c) {
    // Controls, C1 controls and (as on the Windows console, which hands out
    // UTF-16 units one by one) characters beyond the Basic Multilingual Plane.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c > 0xFFFF) return Continue{};
    std::string echo;
    util::append_utf8(echo, c);
    buffer_ += echo;
    return Continue{std::move(echo)};
}

}  // namespace orvik::platform
