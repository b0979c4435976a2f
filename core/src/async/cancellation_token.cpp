#include "async/cancellation_token.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace orvik::async {

struct CancellationToken::State {
    std::atomic<bool> flag{false};
    std::stop_source source;
    std::mutex mutex;
    std::condition_variable_any cv;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

bool CancellationToken::is_cancelled() const noexcept { return state_->flag.load(std::memory_order_acquire); }

void CancellationToken::cancel() const noexcept {
    {
        // Taking the lock orders the store against a waiter that has tested the
        // flag but not yet started waiting, so no wake-up is lost.
        std::lock_guard lock(state_->mutex);
        state_->flag.store(true, std::memory_order_release);
    }
    state_->cv.notify_all();
    state_->source.request_stop();
}

bool CancellationToken::wait(std::stop_token stop) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait(lock, stop, [&] { return state_->flag.load(std::memory_order_acquire); });
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration timeout, std::stop_token stop) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, stop, timeout, [&] { return state_->flag.load(std::memory_order_acquire); });
}

std::stop_token CancellationToken::token() const noexcept { return state_->source.get_token(); }

}  // namespace orvik::async
