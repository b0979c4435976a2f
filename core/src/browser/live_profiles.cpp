// The process-wide profile registry and its tidy on a fatal signal.
#include "browser/live_profiles.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "browser/profile.hpp"
#include "platform/process.hpp"

namespace orvik::browser {
namespace {

std::mutex registry_mutex;
std::map<std::string, std::uint64_t>& registry() {
    static auto* profiles = new std::map<std::string, std::uint64_t>();  // outlives every static that ends a browser
    return *profiles;
}

// The signal handler may only write and wait: the tidy itself runs on a
// thread of its own, with every signal blocked, once the handler has ended
// the browsers.
int tidy_request = -1;
int tidy_done = -1;
constexpr int kTidyWaitMs = 3000;

void tidy_every_profile() {
    std::map<std::string, std::uint64_t> profiles;
    {
        std::lock_guard lock(registry_mutex);
        profiles = registry();
    }
    for (const auto& [dir, quota] : profiles) tidy_closed_profile(dir, quota);
}

void ask_for_tidy() noexcept {
    if (tidy_request < 0) return;
    const char byte = 1;
    if (::write(tidy_request, &byte, 1) != 1) return;
    pollfd done{tidy_done, POLLIN, 0};
    ::poll(&done, 1, kTidyWaitMs);
}

void arm_signal_tidy() {
    static const bool armed = [] {
        int request[2], done[2];
        if (::pipe2(request, O_CLOEXEC) != 0) return false;
        if (::pipe2(done, O_CLOEXEC) != 0) return false;
        sigset_t all, previous;
        sigfillset(&all);
        // The thread inherits the mask: no signal is ever handled on it.
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        std::thread([in = request[0], out = done[1]] {
            char byte;
            while (::read(in, &byte, 1) == 1) {
                tidy_every_profile();
                [[maybe_unused]] const auto n = ::write(out, &byte, 1);
            }
        }).detach();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        tidy_request = request[1];
        tidy_done = done[0];
        platform::add_fatal_signal_hook(&ask_for_tidy);
        return true;
    }();
    (void)armed;
}

}  // namespace

Reservation LiveProfiles::try_reserve(const std::filesystem::path& artifact_dir, std::uint64_t quota_bytes,
                                      std::size_t limit) {
    arm_signal_tidy();
    std::lock_guard lock(registry_mutex);
    if (registry().size() >= limit) return Reservation::AtLimit;
    registry().insert_or_assign(artifact_dir.string(), quota_bytes);
    return Reservation::Reserved;
}

void LiveProfiles::release(const std::filesystem::path& artifact_dir) {
    std::lock_guard lock(registry_mutex);
    registry().erase(artifact_dir.string());
}

bool LiveProfiles::contains(const std::filesystem::path& artifact_dir) {
    std::lock_guard lock(registry_mutex);
    return registry().contains(artifact_dir.string());
}

}  // namespace orvik::browser
