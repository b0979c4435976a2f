// The resume count: a SIGCONT handler and an atomic.
#include "util/resumes.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace orvik::util {
namespace {

std::atomic<std::uint64_t> resumes{0};
// A signal handler may touch an atomic only if it is lock-free: a lock could be held by the very
// code it interrupted.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

extern "C" void on_resume(int) {
    // The interrupted code may be about to read errno, so the handler leaves it as found.
    const int saved_errno = errno;
    note_resume();
    errno = saved_errno;
}

}  // namespace

void count_resumes() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_resume;
    ::sigaction(SIGCONT, &action, nullptr);
}

void note_resume() noexcept { resumes.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t resume_count() noexcept { return resumes.load(std::memory_order_relaxed); }

}  // namespace orvik::util
