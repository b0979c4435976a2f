#include <unistd.h>

#include <atomic>

#include "platform/terminal_mode_posix.hpp"

namespace orvik::platform {
namespace {

// Written only while `held` is false, read by a signal handler only while it is true.
int remembered_fd = -1;
termios remembered_mode{};
std::atomic<bool> held{false};

}  // namespace

TerminalModeGuard::TerminalModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {
    if (held.load(std::memory_order_acquire)) return;
    remembered_fd = fd;
    remembered_mode = saved;
    held.store(true, std::memory_order_release);
    remembered_ = true;
}

TerminalModeGuard::~TerminalModeGuard() {
    if (remembered_) held.store(false, std::memory_order_release);
    ::tcsetattr(fd_, TCSANOW, &saved_);  // TCSANOW keeps keys typed ahead
}

void restore_guarded_terminal() noexcept {
    if (held.load(std::memory_order_acquire)) ::tcsetattr(remembered_fd, TCSANOW, &remembered_mode);
}

}  // namespace orvik::platform
