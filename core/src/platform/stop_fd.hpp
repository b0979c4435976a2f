// A file descriptor that becomes readable when a stop token is requested, for poll()-based waits.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>

#include "util/unique_fd.hpp"

namespace orvik::platform {

// An eventfd that a stop callback signals, so a poll() can wait for file
// descriptors and a stop request at once. fd() is -1 when the token can never
// be stopped (nothing to add to the poll set). Not movable: the callback holds
// the descriptor.
class StopFd {
public:
    explicit StopFd(std::stop_token token);
    StopFd(const StopFd&) = delete;
    StopFd& operator=(const StopFd&) = delete;

    int fd() const noexcept { return fd_.get(); }
    bool stop_requested() const noexcept { return token_.stop_requested(); }

private:
    std::stop_token token_;
    util::UniqueFd fd_;
    // Declared last so it is destroyed first, while the descriptor is still open.
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace orvik::platform
