// Waiting for a process the test no longer owns (a grandchild, a daemon's child) to be gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string_view>

namespace orvik::test {

// True once the process no longer exists or is a zombie waiting for its new
// parent to reap it; false if it still runs after `wait`.
bool process_gone(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(10));

// Whether a process of this machine has `text` in its command line; one that
// ends while it is read counts as gone.
bool any_process_runs(std::string_view text);

}  // namespace orvik::test
