// No-echo line input through termios.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/secret_input.hpp"

namespace orvik::platform {
namespace {

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

// Puts the terminal back the way it was, whatever happens while reading.
class EchoOff {
public:
    EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    ~EchoOff() { ::tcsetattr(fd_, TCSANOW, &saved_); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_;
};

}  // namespace

bool stdin_is_terminal() noexcept { return ::isatty(STDIN_FILENO) == 1; }

std::expected<std::string, std::string> read_secret_line(int in_fd, int out_fd, std::string_view prompt) {
    termios saved{};
    if (::tcgetattr(in_fd, &saved) != 0) return std::unexpected(system_error("reading terminal mode"));
    if (!write_all(out_fd, prompt)) return std::unexpected(system_error("writing prompt"));
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL | ICANON;  // the Enter still moves to the next line
    if (::tcsetattr(in_fd, TCSANOW, &quiet) != 0) return std::unexpected(system_error("switching echo off"));
    EchoOff restore(in_fd, saved);

    std::string line;
    // One byte at a time, so nothing past the line is taken from the console's later reader.
    while (true) {
        char c;
        const ssize_t n = ::read(in_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error("reading terminal"));
        if (n == 0 || c == '\n') break;
        line += c;
    }
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

std::expected<std::string, std::string> read_secret_line(std::string_view prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return read_secret_line(STDIN_FILENO, STDERR_FILENO, prompt);
    auto line = read_secret_line(tty, tty, prompt);
    ::close(tty);
    return line;
}

}  // namespace orvik::platform
