// The plain-http connection pool: a few idle connections per client, each reused only while fresh and quiet.
#include "http/connection_pool.hpp"

#include <poll.h>

#include "util/syscalls.hpp"

namespace orvik::http::plain {
namespace {

using Clock = std::chrono::steady_clock;

// As libcurl: idle connections older than this are not reused, and a client keeps a few.
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
constexpr std::size_t kMaxIdleConnections = 8;

}  // namespace

util::UniqueFd ConnectionPool::take(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (std::size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].key != key) continue;
        util::UniqueFd fd = std::move(idle_[i].fd);
        const bool fresh = now - idle_[i].since < kMaxIdleAge;
        idle_.erase(idle_.begin() + std::ptrdiff_t(i));
        // Readable while idle means closed by the peer (or stray bytes): not reusable.
        pollfd p{fd.get(), POLLIN, 0};
        if (fresh && util::sys::poll(&p, 1, 0) == 0) return fd;
    }
    return {};
}

void ConnectionPool::give_back(const std::string& key, util::UniqueFd fd) {
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdleConnections) idle_.erase(idle_.begin());
    idle_.push_back({key, std::move(fd), Clock::now()});
}

}  // namespace orvik::http::plain
