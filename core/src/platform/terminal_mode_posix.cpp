/*
 * Puts a terminal's saved mode back either when a guard is destroyed or from a signal handler,
 * which has no guard object at hand and works from file-level copies. The outermost guard fills
 * those copies and then sets `held`; a guard created while `held` is set leaves them alone and
 * restores only its own mode.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/terminal_mode_posix.hpp"

namespace orvik::platform {
namespace {

// Written only while `held` is false, read by a signal handler only while it is true.
int remembered_fd = -1;
termios remembered_mode{};
int remembered_out_fd = -1;
char remembered_leave[32] = {};
std::size_t remembered_leave_size = 0;
std::atomic<bool> held{false};

void write_leave(int fd, const char* bytes, std::size_t size) noexcept {
    if (fd >= 0 && size > 0) (void)!::write(fd, bytes, size);
}

}  // namespace

// `leave` is kept as a view, so the caller's bytes must outlive the guard.
TerminalModeGuard::TerminalModeGuard(int fd, const termios& saved, int out_fd, std::string_view leave)
    : fd_(fd), saved_(saved), out_fd_(out_fd), leave_(leave.substr(0, sizeof remembered_leave - 1)) {
    if (held.load(std::memory_order_acquire)) return;
    remembered_fd = fd;
    remembered_mode = saved;
    remembered_out_fd = out_fd;
    remembered_leave_size = leave_.size();
    std::copy(leave_.begin(), leave_.end(), remembered_leave);
    // Set last: a handler that finds this true also finds every copy above filled in.
    held.store(true, std::memory_order_release);
    remembered_ = true;
}

TerminalModeGuard::~TerminalModeGuard() {
    if (remembered_) held.store(false, std::memory_order_release);
    write_leave(out_fd_, leave_.data(), leave_.size());
    ::tcsetattr(fd_, TCSANOW, &saved_);  // TCSANOW keeps keys typed ahead
}

void restore_guarded_terminal() noexcept {
    if (!held.load(std::memory_order_acquire)) return;
    write_leave(remembered_out_fd, remembered_leave, remembered_leave_size);
    ::tcsetattr(remembered_fd, TCSANOW, &remembered_mode);
}

}  // namespace orvik::platform
