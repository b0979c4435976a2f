// The key handling of the console line editor: bytes in, buffer changes and echo out.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace orvik::platform {

// Consumes the bytes a raw-mode terminal delivers and keeps the line typed so
// far. Backspace removes a whole character, escape sequences (cursor and
// function keys) vanish without a trace, other control characters and
// characters outside the Basic Multilingual Plane (with the joiners and
// selectors of their emoji sequence) are ignored. A bracketed paste is taken
// as text, its line breaks included, so only an Enter typed after it ends the
// line. Pure, so the console reader and the tests share it.
class LineEditor {
public:
    struct Continue {
        std::string echo;  // what to write back to the terminal, may be empty
    };
    struct Line {
        std::string text;
    };
    struct EndOfInput {};
    // Ctrl+Z typed (not pasted): the reader stops the job; the line is kept.
    struct Suspend {};
    using Step = std::variant<Continue, Line, EndOfInput, Suspend>;

    // `prompt` stands before the line on the screen; `columns` is the
    // terminal's width (0: unknown), needed to redraw a line that wrapped.
    explicit LineEditor(std::string prompt = {}, int columns = 0);

    Step feed(unsigned char byte);
    const std::string& buffer() const { return buffer_; }

    void set_columns(int columns) { columns_ = columns < 0 ? 0 : columns; }
    // An Escape whose sequence has not come to an end yet: a reader gives
    // the rest a moment, then calls escape_timed_out.
    bool in_escape() const { return escape_ != Escape::None; }
    // Only the Escape (and the start of a sequence) is dropped; the next byte is a key.
    void escape_timed_out() { escape_ = Escape::None; }
    // The prompt and the line written again on the cursor's row, for a screen
    // someone else wrote on meanwhile (after the job was stopped and resumed).
    std::string repaint();

private:
    enum class Escape : std::uint8_t { None, Start, Csi, Ss3 };
    // Where an emoji sequence being dropped stands.
    enum class Dropping : std::uint8_t { None, Sequence, AfterJoiner };
    Step feed_char(char32_t code_point);
    Step end_sequence(unsigned char final_byte);
    Continue append(char32_t code_point);
    Continue erase();
    // The cursor's place after `text` is written from the current place.
    void advance(std::string_view text);
    std::string redraw();

    std::string prompt_;
    int columns_ = 0;
    std::string buffer_;
    Escape escape_ = Escape::None;
    std::string sequence_;  // the parameter bytes of the CSI sequence being read
    bool pasting_ = false;
    bool paste_cr_ = false;  // a pasted CR, whose LF is the same line break
    Dropping dropping_ = Dropping::None;
    std::string pending_;  // the leading bytes of a multi-byte character
    std::size_t pending_length_ = 0;
    // The cursor, counted from the start of the prompt's row; the column
    // equals the width when the last cell is filled and the wrap still pending.
    int row_ = 0;
    int column_ = 0;
};

}  // namespace orvik::platform
