// The POSIX console layer: poll()-based line reads of one descriptor, termios raw mode, SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/console.hpp"
#include "platform/line_editor.hpp"
#include "platform/stop_fd.hpp"
#include "platform/terminal_mode_posix.hpp"
#include "util/fd_io.hpp"
#include "util/syscalls.hpp"

namespace orvik::platform {

ConsoleInput& ConsoleInput::standard() {
    static ConsoleInput input(STDIN_FILENO);
    return input;
}

bool ConsoleInput::is_terminal() const { return ::isatty(fd_) == 1; }

ConsoleInput::Fill ConsoleInput::fill(std::stop_token stop, std::string& error) {
    StopFd stop_fd(stop);
    while (true) {
        if (stop.stop_requested()) return Fill::Stopped;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd.fd(), POLLIN, 0}};
        const nfds_t count = stop_fd.fd() >= 0 ? 2 : 1;
        // Without a stop descriptor but a stoppable token, look again now and then.
        const int timeout = (stop_fd.fd() < 0 && stop.stop_possible()) ? 50 : -1;
        const int ready = util::sys::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return Fill::Error;
        }
        if (stop.stop_requested()) return Fill::Stopped;
        if (ready == 0 || fds[0].revents == 0) continue;
        char chunk[4096];
        const ssize_t n = util::sys::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = std::strerror(errno);
            return Fill::Error;
        }
        if (n == 0) {
            at_end_ = true;
            return Fill::End;
        }
        buffer_.append(chunk, std::size_t(n));
        return Fill::Data;
    }
}

InputResult ConsoleInput::read_line(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    std::size_t searched = 0;
    while (true) {
        const std::size_t newline = buffer_.find('\n', searched);
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline + 1);
            buffer_.erase(0, newline + 1);
            return InputLine{std::move(line)};
        }
        searched = buffer_.size();
        if (at_end_) {
            // A terminal's Ctrl+D ends one read only; the next prompt reads again.
            at_end_ = false;
            if (buffer_.empty()) return InputEnd{};
            return InputLine{std::exchange(buffer_, {})};
        }
        std::string error;
        switch (fill(stop, error)) {
            case Fill::Data:
            case Fill::End:
                break;
            case Fill::Error:
                buffer_.clear();
                return InputError{std::move(error)};
            case Fill::Stopped:
                return InputStopped{};
        }
    }
}

InputResult ConsoleInput::read_edited_line(int echo_fd, std::string_view prompt, std::stop_token stop) {
    termios saved{};
    if (::tcgetattr(fd_, &saved) != 0) {
        util::write_all(echo_fd, prompt);  // a lost echo is not worth failing the read for
        return read_line(stop);
    }
    std::lock_guard lock(mutex_);
    termios raw = saved;
    // Output processing stays on, so an echoed line feed still returns the carriage.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return InputError{std::strerror(errno)};
    TerminalModeGuard restore(fd_, saved);
    util::write_all(echo_fd, prompt);

    LineEditor editor;
    while (true) {
        while (!buffer_.empty()) {
            const auto byte = static_cast<unsigned char>(buffer_.front());
            buffer_.erase(0, 1);
            auto step = editor.feed(byte);
            if (auto* line = std::get_if<LineEditor::Line>(&step)) {
                util::write_all(echo_fd, "\n");
                return InputLine{std::move(line->text)};
            }
            if (std::holds_alternative<LineEditor::EndOfInput>(step)) {
                util::write_all(echo_fd, "\n");
                return InputEnd{};
            }
            util::write_all(echo_fd, std::get<LineEditor::Continue>(step).echo);
        }
        if (at_end_) {
            at_end_ = false;
            return InputEnd{};
        }
        std::string error;
        switch (fill(stop, error)) {
            case Fill::Data:
            case Fill::End:
                break;
            case Fill::Error:
                return InputError{std::move(error)};
            case Fill::Stopped:
                return InputStopped{};
        }
    }
}

namespace {

std::atomic<int> interrupt_pipe_write{-1};

extern "C" void on_interrupt(int) {
    const int saved_errno = errno;
    const int fd = interrupt_pipe_write.load();
    if (fd >= 0) (void)!::write(fd, "i", 1);
    errno = saved_errno;
}

}  // namespace

struct InterruptWatcher::Saved {
    struct sigaction previous {};
    int read_fd = -1;
    int write_fd = -1;
};

InterruptWatcher::InterruptWatcher() : saved_(std::make_unique<Saved>()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    saved_->read_fd = fds[0];
    saved_->write_fd = fds[1];
    interrupt_pipe_write.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    armed_ = ::sigaction(SIGINT, &action, &saved_->previous) == 0;
}

InterruptWatcher::~InterruptWatcher() {
    if (armed_) ::sigaction(SIGINT, &saved_->previous, nullptr);
    interrupt_pipe_write.store(-1);
    if (saved_->read_fd >= 0) ::close(saved_->read_fd);
    if (saved_->write_fd >= 0) ::close(saved_->write_fd);
}

bool InterruptWatcher::wait(std::stop_token stop) {
    if (!armed_) return true;
    // Presses since the watcher was made count, even those before this call.
    StopFd stop_fd(stop);
    while (!stop.stop_requested()) {
        char press;
        if (::read(saved_->read_fd, &press, 1) == 1) return true;
        pollfd fds[2] = {{saved_->read_fd, POLLIN, 0}, {stop_fd.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, stop_fd.fd() >= 0 ? 2 : 1, stop_fd.fd() >= 0 ? -1 : 50);
        if (ready < 0 && errno != EINTR) return true;
    }
    return false;
}

}  // namespace orvik::platform
