// No-echo line input through termios, one key at a time.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/secret_input.hpp"
#include "platform/terminal_mode_posix.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/syscalls.hpp"
#include "util/utf8.hpp"

namespace orvik::platform {
namespace {

SecretError system_error(std::string_view what) { return {std::string(what) + ": " + util::os_error_message(errno)}; }

bool is_key(const termios& mode, int slot, unsigned char c) {
    return mode.c_cc[slot] != _POSIX_VDISABLE && mode.c_cc[slot] == c;
}

}  // namespace

bool stdin_is_terminal() noexcept { return ::isatty(STDIN_FILENO) == 1; }

SecretRead read_secret_line(int in_fd, int out_fd, std::string_view prompt) {
    termios saved{};
    if (::tcgetattr(in_fd, &saved) != 0) return system_error("reading terminal mode");
    // Not canonical and no signals: Ctrl+C must reach us as a key, since a
    // signal would end the process with echo still off.
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO | ICANON | ISIG | IEXTEN);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    if (::tcsetattr(in_fd, TCSANOW, &quiet) != 0) return system_error("switching echo off");
    TerminalModeGuard restore(in_fd, saved);
    // Only now, so that keys typed as soon as the prompt shows are read the quiet way.
    if (util::write_all(out_fd, prompt) != 0) return system_error("writing prompt");

    std::string line;
    // One byte at a time, so nothing past the line is taken from the console's later reader.
    while (true) {
        unsigned char c;
        const ssize_t n = util::sys::read(in_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error("reading terminal");
        if (n == 0) {
            if (line.empty()) return SecretEnd{};
            break;
        }
        if (is_key(saved, VINTR, c)) {
            util::write_all(out_fd, "\n");
            return SecretInterrupted{};
        }
        if (c == '\n' || c == '\r') break;
        if (is_key(saved, VEOF, c)) {
            if (line.empty()) {
                util::write_all(out_fd, "\n");
                return SecretEnd{};
            }
            continue;
        }
        if (is_key(saved, VERASE, c) || c == 0x7F || c == 0x08) {
            util::pop_char(line);
            continue;
        }
        if (is_key(saved, VKILL, c)) {
            line.clear();
            continue;
        }
        line += char(c);
    }
    util::write_all(out_fd, "\n");  // the Enter, which nothing echoed
    return SecretLine{std::move(line)};
}

SecretRead read_secret_line(std::string_view prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return read_secret_line(STDIN_FILENO, STDERR_FILENO, prompt);
    auto line = read_secret_line(tty, tty, prompt);
    ::close(tty);
    return line;
}

}  // namespace orvik::platform
