// The POSIX console layer: poll()-based line reads of one descriptor, termios raw mode, SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "platform/console.hpp"
#include "platform/line_editor.hpp"
#include "platform/stop_fd.hpp"
#include "platform/terminal_mode_posix.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/resumes.hpp"
#include "util/standard_streams.hpp"
#include "util/syscalls.hpp"
#include "util/terminal_text.hpp"

namespace orvik::platform {
namespace {

constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr int kEscapeWaitMs = 100;

// The terminal's width in cells, 0 when neither descriptor knows it.
int terminal_width(int fd, int other_fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (::ioctl(other_fd, TIOCGWINSZ, &size) == 0) return size.ws_col;
    return 0;
}

std::atomic<int> resume_pipe_write{-1};

void note_resumed() noexcept {
    const int fd = resume_pipe_write.load();
    if (fd >= 0) (void)!::write(fd, "c", 1);
}

extern "C" void on_continue(int) {
    const int saved_errno = errno;
    util::note_resume();
    note_resumed();
    errno = saved_errno;
}

// Ctrl+Z's signal (or kill -TSTP) at the prompt: the shell gets its terminal
// back before the job stops; the reader takes raw mode again once resumed.
extern "C" void on_terminal_stop(int) {
    const int saved_errno = errno;
    restore_guarded_terminal();
    struct sigaction ours {};
    struct sigaction stop_now {};
    stop_now.sa_handler = SIG_DFL;
    sigemptyset(&stop_now.sa_mask);
    ::sigaction(SIGTSTP, &stop_now, &ours);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    ::raise(SIGTSTP);  // stops here until SIGCONT (an orphaned job does not stop)
    ::pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
    util::note_resume();
    note_resumed();
    errno = saved_errno;
}

// While the line editor reads: a stop and the resume after it are noted on a pipe.
class ResumeWatch {
public:
    ResumeWatch() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        resume_pipe_write.store(write_fd_);
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        action.sa_handler = on_continue;
        continue_set_ = ::sigaction(SIGCONT, &action, &previous_continue_) == 0;
        // An ignored SIGTSTP (the job cannot be stopped) stays ignored.
        struct sigaction current {};
        if (::sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            action.sa_handler = on_terminal_stop;
            stop_set_ = ::sigaction(SIGTSTP, &action, &previous_stop_) == 0;
        }
    }
    ~ResumeWatch() {
        if (stop_set_) ::sigaction(SIGTSTP, &previous_stop_, nullptr);
        if (continue_set_) ::sigaction(SIGCONT, &previous_continue_, nullptr);
        resume_pipe_write.store(-1);
        if (read_fd_ >= 0) ::close(read_fd_);
        if (write_fd_ >= 0) ::close(write_fd_);
    }
    ResumeWatch(const ResumeWatch&) = delete;
    ResumeWatch& operator=(const ResumeWatch&) = delete;

    int fd() const { return read_fd_; }
    // Ctrl+Z typed: the job stops as it would for the terminal's own signal,
    // and the resume is noted like any other. A job that cannot be stopped
    // (SIGTSTP ignored, no handler) carries on.
    void stop_job() const {
        if (stop_set_) ::raise(SIGTSTP);
    }
    void clear() const {
        char drained[64];
        while (::read(read_fd_, drained, sizeof drained) > 0) {
        }
    }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    bool continue_set_ = false;
    bool stop_set_ = false;
    struct sigaction previous_continue_ {};
    struct sigaction previous_stop_ {};
};

}  // namespace

ConsoleInput& ConsoleInput::standard() {
    static ConsoleInput input(STDIN_FILENO);
    return input;
}

bool ConsoleInput::is_terminal() const { return ::isatty(fd_) == 1; }

void open_missing_standard_streams() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one, as the lower ones are open by now. Read-only:
        // a write to a stdout or stderr that was closed still fails, as it would have.
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

bool is_terminal(std::FILE* stream) { return ::isatty(util::descriptor_of(stream)) == 1; }

std::optional<TerminalSize> terminal_size(std::FILE* stream) {
    winsize size{};
    if (::ioctl(util::descriptor_of(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return std::nullopt;
    return TerminalSize{size.ws_col, size.ws_row};
}

namespace {

bool is_dumb_terminal() {
    const char* term = std::getenv("TERM");
    return term && std::string_view(term) == "dumb";
}

}  // namespace

bool is_styled_terminal(std::FILE* stream) {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color) return false;
    return !is_dumb_terminal() && is_terminal(stream);
}

bool takes_bracketed_paste() { return !is_dumb_terminal(); }

std::string shown_on(std::FILE* stream, std::string_view outside) {
    return is_terminal(stream) ? util::terminal_text(outside) : std::string(outside);
}

ConsoleInput::Fill ConsoleInput::fill(std::stop_token stop, std::string& error, int wake_fd, int timeout_ms) {
    StopFd stop_fd(stop);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    while (true) {
        if (stop.stop_requested()) return Fill::Stopped;
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}, {stop_fd.fd(), POLLIN, 0}};
        const nfds_t count = stop_fd.fd() >= 0 ? 3 : 2;
        // Without a stop descriptor but a stoppable token, look again now and then.
        int timeout = (stop_fd.fd() < 0 && stop.stop_possible()) ? 50 : -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Fill::TimedOut;
            timeout = timeout < 0 ? int(left.count()) : std::min(timeout, int(left.count()));
        }
        const int ready = util::sys::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = util::os_error_message(errno);
            return Fill::Error;
        }
        if (stop.stop_requested()) return Fill::Stopped;
        if (fds[1].revents != 0) return Fill::Woken;
        if (ready == 0 || fds[0].revents == 0) continue;
        char chunk[1 << 16];
        const ssize_t n = util::sys::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = util::os_error_message(errno);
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

void ConsoleInput::drop_lf_after_cr() {
    if (!lf_after_cr_ || buffer_.empty()) return;
    lf_after_cr_ = false;
    if (buffer_.front() == '\n') buffer_.erase(0, 1);
}

void ConsoleInput::discard_pending() {
    std::lock_guard lock(mutex_);
    if (!is_terminal()) return;
    ::tcflush(fd_, TCIFLUSH);
    buffer_.clear();
    lf_after_cr_ = false;
}

InputResult ConsoleInput::read_line(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    std::size_t searched = 0;
    while (true) {
        if (searched == 0) drop_lf_after_cr();
        const std::size_t newline = buffer_.find('\n', searched);
        if (newline != std::string::npos) {
            const std::size_t end = newline + 1;
            if (buffer_.size() - end < end) {
                // A long line takes the buffer itself; what was read past it, usually nothing, moves out.
                std::string rest = buffer_.substr(end);
                buffer_.resize(end);
                return InputLine{std::exchange(buffer_, std::move(rest))};
            }
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end);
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
            case Fill::Woken:
            case Fill::TimedOut:
                break;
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
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return InputError{util::os_error_message(errno)};
    const bool paste = takes_bracketed_paste();
    const std::string_view paste_on = paste ? kPasteOn : std::string_view();
    TerminalModeGuard restore(fd_, saved, echo_fd, paste ? kPasteOff : std::string_view());
    ResumeWatch resumed;
    // After the prompt, so what comes before the prompt stays next to it.
    util::write_all(echo_fd, std::string(prompt) + std::string(paste_on));

    LineEditor editor(std::string(prompt), terminal_width(echo_fd, fd_));
    while (true) {
        if (!buffer_.empty()) editor.set_columns(terminal_width(echo_fd, fd_));
        drop_lf_after_cr();
        while (!buffer_.empty()) {
            const auto byte = static_cast<unsigned char>(buffer_.front());
            buffer_.erase(0, 1);
            auto step = editor.feed(byte);
            if (auto* line = std::get_if<LineEditor::Line>(&step)) {
                lf_after_cr_ = byte == '\r';
                util::write_all(echo_fd, "\n");
                return InputLine{std::move(line->text)};
            }
            if (std::holds_alternative<LineEditor::EndOfInput>(step)) {
                util::write_all(echo_fd, "\n");
                return InputEnd{};
            }
            if (std::holds_alternative<LineEditor::Suspend>(step)) {
                resumed.stop_job();
                continue;
            }
            util::write_all(echo_fd, std::get<LineEditor::Continue>(step).echo);
        }
        if (at_end_) {
            at_end_ = false;
            return InputEnd{};
        }
        std::string error;
        // A sequence's bytes come together; an Escape alone is given a moment only.
        switch (fill(stop, error, resumed.fd(), editor.in_escape() ? kEscapeWaitMs : -1)) {
            case Fill::Data:
            case Fill::End:
                break;
            case Fill::TimedOut:
                editor.escape_timed_out();
                break;
            case Fill::Woken:
                // Resumed after a stop: the shell had the terminal meanwhile.
                resumed.clear();
                ::tcsetattr(fd_, TCSANOW, &raw);
                editor.set_columns(terminal_width(echo_fd, fd_));
                util::write_all(echo_fd, std::string(paste_on) + editor.repaint());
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
