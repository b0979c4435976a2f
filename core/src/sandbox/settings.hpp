// What configure_sandbox() was told, for the parts of the sandbox that read it.
#pragma once

#include "sandbox/sandbox.hpp"

namespace orvik::sandbox {

SandboxSettings current_settings();

}  // namespace orvik::sandbox
