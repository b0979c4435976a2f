// Putting a terminal back the way it was (POSIX termios): when the guard ends, and when a
// fatal signal ends orvik while a guard holds (the shell would be left in raw
// mode or with echo off).
#pragma once

#include <termios.h>

#include <string_view>

namespace orvik::platform {

class TerminalModeGuard {
public:
    // `saved` is the mode to put back on `fd`; the caller has already changed it.
    // `leave` (at most 31 bytes) is written to `out_fd` as well, to switch off
    // what the caller switched on with an escape sequence.
    TerminalModeGuard(int fd, const termios& saved, int out_fd = -1, std::string_view leave = {});
    ~TerminalModeGuard();
    TerminalModeGuard(const TerminalModeGuard&) = delete;
    TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

private:
    int fd_;
    termios saved_;
    int out_fd_;
    std::string_view leave_;
    bool remembered_ = false;  // false for a guard inside another: the outer one knows the mode to restore
};

// Puts back the mode the outermost live guard holds, if any. Safe in a signal handler.
void restore_guarded_terminal() noexcept;

}  // namespace orvik::platform
