// What configure_sandbox() was told, for the parts of the sandbox that read it.
#pragma once

#include "sandbox/sandbox.hpp"

namespace orvik::sandbox {

SandboxSettings current_settings();

// The size of the private /dev/shm.
inline constexpr std::uint64_t kShmBytes = 64 * kMiB;

}  // namespace orvik::sandbox
