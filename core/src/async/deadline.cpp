/*
 * Implements sleeping that a stop token can cut short, on real time and on a time set by hand. The
 * free functions turn a duration into an absolute deadline and pass it to the chosen clock. In
 * FakeClock one mutex guards the time and the sleeper count, and each change of time wakes all
 * sleepers to test their deadlines again.
 */
#include "async/deadline.hpp"

namespace orvik::async {

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    SleepResult sleep_until(time_point deadline, std::stop_token stop) const override {
        // Local to the call because nobody notifies it: only the deadline or the stop token ends
        // the wait.
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // Only a stop can satisfy the predicate; spurious wake-ups loop inside wait_until.
        wake.wait_until(lock, stop, deadline, [] { return false; });
        // Asks the token and not the wait's result, so a stop wins even when the deadline has
        // passed too.
        return stop.stop_requested() ? SleepResult::Stopped : SleepResult::Elapsed;
    }
};

}  // namespace

const Clock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

FakeClock::FakeClock(time_point start) : now_(start) {}

Clock::time_point FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

SleepResult FakeClock::sleep_until(time_point deadline, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    // Counted under the lock that only the wait releases, so a thread that sees the count knows
    // the deadline is already fixed and a following advance() cannot shift it.
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    return stop.stop_requested() ? SleepResult::Stopped : SleepResult::Elapsed;
}

void FakeClock::advance(duration step) {
    {
        std::lock_guard lock(mutex_);
        now_ += step;
    }
    changed_.notify_all();
}

void FakeClock::set(time_point at) {
    {
        std::lock_guard lock(mutex_);
        // May also move time backwards; sleepers then simply keep waiting.
        now_ = at;
    }
    changed_.notify_all();
}

std::size_t FakeClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

SleepResult sleep_until(Clock::time_point deadline, std::stop_token stop, const Clock& clock) {
    return clock.sleep_until(deadline, std::move(stop));
}

SleepResult sleep_for(Clock::duration duration, std::stop_token stop, const Clock& clock) {
    return clock.sleep_until(clock.now() + duration, std::move(stop));
}

}  // namespace orvik::async
