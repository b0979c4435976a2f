#include "support/process_probe.hpp"

#include "util/process_start.hpp"

#include <string>
#include <thread>

namespace orvik::test {

namespace {

bool gone_now(pid_t pid) {
    // The state is the first field after the command name.
    const auto fields = util::process_stat_fields(pid);
    return !fields || fields->empty() || fields->front() == "Z";
}

}  // namespace

bool process_gone(pid_t pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!gone_now(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace orvik::test
