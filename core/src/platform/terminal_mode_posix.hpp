// Putting a terminal back the way it was (POSIX termios): when the guard ends, and when a
// fatal signal ends orvik while a guard holds (the shell would be left in raw
// mode or with echo off).
#pragma once

#include <termios.h>

namespace orvik::platform {

class TerminalModeGuard {
public:
    // `saved` is the mode to put back on `fd`; the caller has already changed it.
    TerminalModeGuard(int fd, const termios& saved);
    ~TerminalModeGuard();
    TerminalModeGuard(const TerminalModeGuard&) = delete;
    TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

private:
    int fd_;
    termios saved_;
    bool remembered_ = false;  // false for a guard inside another: the outer one knows the mode to restore
};

// Puts back the mode the outermost live guard holds, if any. Safe in a signal handler.
void restore_guarded_terminal() noexcept;

}  // namespace orvik::platform
