#include "support/process_probe.hpp"

#include "util/process_start.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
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

bool any_process_runs(std::string_view text) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        // A process that ends mid-read fails the read with ESRCH, which the stream throws.
        try {
            std::ifstream cmdline(entry.path() / "cmdline");
            const std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (line.find(text) != std::string::npos) return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

bool process_gone(pid_t pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!gone_now(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace orvik::test
