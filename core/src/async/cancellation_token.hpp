// The sticky stop signal of one agent session, shared by every copy.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace orvik::async {

// A shared one-way cancelled flag with a wake-all notifier. Copies share the
// state; cancel() on any copy is seen by all and wakes every waiter. Built on
// std::stop_source so it links with other stop tokens (see token()).
class CancellationToken {
public:
    CancellationToken();

    bool is_cancelled() const noexcept;
    // Sets the flag and wakes every waiter; later calls do nothing.
    void cancel() const noexcept;

    // Blocks until the token is cancelled (true) or `stop` is requested (false).
    // Returns at once when already cancelled.
    bool wait(std::stop_token stop = {}) const;
    // As wait(), bounded by `timeout`; false on time-out or stop.
    bool wait_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) const;

    // A stop token that is requested when this token is cancelled.
    std::stop_token token() const noexcept;

    bool same_as(const CancellationToken& other) const noexcept { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvik::async
