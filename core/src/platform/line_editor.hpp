// The key handling of the console line editor: bytes in, buffer changes and echo out.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace orvik::platform {

// Consumes the bytes a raw-mode terminal delivers and keeps the line typed so
// far. Backspace removes a whole character, escape sequences (cursor and
// function keys) vanish without a trace, other control characters and
// characters outside the Basic Multilingual Plane are ignored. Pure, so the
// console reader and the tests share it.
class LineEditor {
public:
    struct Continue {
        std::string echo;  // what to write back to the terminal, may be empty
    };
    struct Line {
        std::string text;
    };
    struct EndOfInput {};
    using Step = std::variant<Continue, Line, EndOfInput>;

    Step feed(unsigned char byte);
    const std::string& buffer() const { return buffer_; }

private:
    enum class Escape : std::uint8_t { None, Start, Csi, Ss3 };
    Step feed_char(char32_t code_point);

    std::string buffer_;
    Escape escape_ = Escape::None;
    std::string pending_;  // the leading bytes of a multi-byte character
    std::size_t pending_length_ = 0;
};

}  // namespace orvik::platform
