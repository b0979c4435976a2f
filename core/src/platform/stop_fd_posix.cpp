#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/stop_fd.hpp"

namespace orvik::platform {

StopFd::StopFd(std::stop_token token) : token_(std::move(token)) {
    if (!token_.stop_possible()) return;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_) return;  // callers fall back to short poll slices when fd() is -1
    const int fd = fd_.get();
    callback_.emplace(token_, [fd] {
        const std::uint64_t one = 1;
        // Not through the syscall seam: an injected failure must not eat a stop.
        (void)!::write(fd, &one, sizeof one);
    });
}

}  // namespace orvik::platform
