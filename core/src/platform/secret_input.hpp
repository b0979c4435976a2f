// Reading a secret (an API key) from the terminal without echoing it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace orvik::platform {

// Whether standard input is an interactive terminal.
bool stdin_is_terminal() noexcept;

struct SecretLine {
    std::string text;
};
// Ctrl+D on an empty line, or the end of input.
struct SecretEnd {};
// Ctrl+C: the terminal is back as it was, nothing of the line is kept.
struct SecretInterrupted {};
struct SecretError {
    std::string message;  // "reading terminal: ..." and the like
};
using SecretRead = std::variant<SecretLine, SecretEnd, SecretInterrupted, SecretError>;

// Shows `prompt` on the controlling terminal (standard input and standard
// error when there is none) and reads one line with echo off; the line ending
// is removed, nothing else. Keys are taken one at a time (Backspace removes a
// character, Ctrl+U the line), and Ctrl+C comes back as SecretInterrupted
// instead of a signal, so the terminal mode is restored on every path.
SecretRead read_secret_line(std::string_view prompt);

// The same on a given terminal: `in_fd` is read and put into no-echo mode,
// the prompt and the final line break go to `out_fd`.
SecretRead read_secret_line(int in_fd, int out_fd, std::string_view prompt);

}  // namespace orvik::platform
