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

// Joiners, variation selectors and the keycap mark: the invisible glue of emoji sequences.
bool is_sequence_glue(char32_t c) { return c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || c == 0x20E3; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The line as the terminal is sent it: a line break returns the carriage too.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

LineEditor::LineEditor(std::string prompt, int columns) : prompt_(std::move(prompt)) {
    set_columns(columns);
    advance(prompt_);
}

LineEditor::Step LineEditor::feed(unsigned char byte) {
    switch (escape_) {
        case Escape::Start:
            if (byte == '[') {
                escape_ = Escape::Csi;
                sequence_.clear();
                return Continue{};
            }
            if (byte == 'O') {
                escape_ = Escape::Ss3;
                return Continue{};
            }
            // Not a sequence: only the Escape goes, the byte is a key of its own.
            escape_ = Escape::None;
            break;
        case Escape::Csi:
            if (byte >= 0x40 && byte <= 0x7E) return end_sequence(byte);
            if (byte >= 0x20 && byte <= 0x3F) {
                if (sequence_.size() < 16) sequence_ += char(byte);
                return Continue{};
            }
            escape_ = Escape::None;
            break;
        case Escape::Ss3:
            escape_ = Escape::None;
            if (byte >= 0x40 && byte <= 0x7E) return Continue{};
            break;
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
    const bool after_pasted_cr = std::exchange(paste_cr_, false);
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
            if (buffer_.empty() && !pasting_) return EndOfInput{};
            return Continue{};
        case 0x1A:
            if (pasting_) return Continue{};
            return Suspend{};
        case 0x7F:
        case 0x08:
            if (pasting_) return Continue{};
            dropping_ = Dropping::None;
            return erase();
        case 0x0D:
        case 0x0A:
            dropping_ = Dropping::None;
            if (!pasting_) return Line{std::exchange(buffer_, {})};
            // A pasted CR LF (or CR, or LF) is one line break of the prompt.
            if (byte == 0x0A && after_pasted_cr) return Continue{};
            paste_cr_ = byte == 0x0D;
            return append('\n');
        default:
            return feed_char(byte);
    }
}

LineEditor::Step LineEditor::end_sequence(unsigned char final_byte) {
    escape_ = Escape::None;
    if (final_byte == '~' && sequence_ == "200") pasting_ = true;
    if (final_byte == '~' && sequence_ == "201") pasting_ = false;
    return Continue{};
}

LineEditor::Step LineEditor::feed_char(char32_t c) {
    // Beyond the Basic Multilingual Plane (as on the Windows console, which
    // hands out UTF-16 units one by one): emoji, with the sequence they head
    // or end, so nothing invisible is left behind.
    if (c > 0xFFFF) {
        while (!buffer_.empty()) {
            std::size_t start = 0;
            if (!is_sequence_glue(last_char(buffer_, start))) break;
            buffer_.resize(start);  // zero width: nothing to take off the screen
        }
        dropping_ = Dropping::Sequence;
        return Continue{};
    }
    if (dropping_ != Dropping::None) {
        if (c == 0x200D) {
            dropping_ = Dropping::AfterJoiner;
            return Continue{};
        }
        if (is_sequence_glue(c)) return Continue{};
        const bool joined = dropping_ == Dropping::AfterJoiner && !is_control(c);
        dropping_ = joined ? Dropping::Sequence : Dropping::None;
        if (joined) return Continue{};
    }
    // Controls, C1 controls, and selectors that only pick a presentation.
    if (is_control(c) || (is_sequence_glue(c) && c != 0x200D)) return Continue{};
    return append(c);
}

LineEditor::Continue LineEditor::append(char32_t c) {
    std::string text;
    util::append_utf8(text, c);
    buffer_ += text;
    text = shown(text);
    advance(text);
    return Continue{std::move(text)};
}

LineEditor::Continue LineEditor::erase() {
    if (buffer_.empty()) return Continue{};
    // Backspace cannot climb to an earlier row: a line that wrapped is drawn again.
    if (row_ > 0 || (columns_ > 0 && column_ >= columns_)) {
        buffer_.resize(util::floor_char_boundary(buffer_, buffer_.size() - 1));
        return Continue{redraw()};
    }
    std::string echo = erase_last(buffer_);
    row_ = column_ = 0;
    advance(prompt_);
    advance(buffer_);
    return Continue{std::move(echo)};
}

void LineEditor::advance(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto step = util::decode_utf8(text, at);
        at += step.length == 0 ? 1 : step.length;
        if (step.code_point == '\n') {
            ++row_;
            column_ = 0;
            continue;
        }
        const int width = step.code_point == '\r' ? 0 : util::terminal_columns(step.code_point);
        if (width <= 0) continue;
        // A character that does not fit goes to the next row (a wide one leaves the last cell empty).
        if (columns_ > 0 && column_ + width > columns_) {
            ++row_;
            column_ = 0;
        }
        column_ += width;
    }
}

std::string LineEditor::redraw() {
    std::string out = "\r";
    if (row_ > 0) out += "\x1b[" + std::to_string(row_) + "A";
    row_ = 0;
    return out + repaint().substr(1);
}

std::string LineEditor::repaint() {
    std::string out = "\r\x1b[J" + prompt_ + shown(buffer_);
    row_ = column_ = 0;
    advance(prompt_);
    advance(buffer_);
    return out;
}

}  // namespace orvik::platform
