// The timeout argument of poll() for a wait with an optional deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace orvik::platform {

// Milliseconds until `deadline`, at most `slice_ms` when that is not negative;
// `slice_ms` itself without a deadline. Rounded up so a wait never ends just
// before its deadline.
inline int poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline, int slice_ms) {
    if (!deadline) return slice_ms;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    left = std::clamp<decltype(left)>(left, 0, 1 << 30);
    return slice_ms >= 0 ? std::min(static_cast<int>(left), slice_ms) : static_cast<int>(left);
}

}  // namespace orvik::platform
