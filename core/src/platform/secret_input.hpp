// Reading a secret (an API key) from the terminal without echoing it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orvik::platform {

// Whether standard input is an interactive terminal.
bool stdin_is_terminal() noexcept;

// Shows `prompt` on the controlling terminal (standard input and standard
// error when there is none) and reads one line with echo off; the line ending
// is removed, nothing else. The terminal mode is restored on every path. The
// error is the system's description of the failure.
std::expected<std::string, std::string> read_secret_line(std::string_view prompt);

// The same on a given terminal: `in_fd` is read and put into no-echo mode,
// the prompt goes to `out_fd`.
std::expected<std::string, std::string> read_secret_line(int in_fd, int out_fd, std::string_view prompt);

}  // namespace orvik::platform
