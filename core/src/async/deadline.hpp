// Time as a seam: the clock, deadlines, and sleeps that a stop token cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace orvik::async {

enum class SleepResult { Elapsed, Stopped };

// Monotonic time and sleeping on it. The program uses steady_clock(); tests
// that must not wait for real use FakeClock.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Blocks until now() reaches `deadline` or `stop` is requested; Stopped wins when both hold.
    virtual SleepResult sleep_until(time_point deadline, std::stop_token stop) const = 0;
};

const Clock& steady_clock();

// A clock that moves only when told to. Sleepers wake when advance() or
// set() carries the time past their deadline, or when stopped.
class FakeClock final : public Clock {
public:
    explicit FakeClock(time_point start = time_point{} + std::chrono::hours(1));

    time_point now() const override;
    SleepResult sleep_until(time_point deadline, std::stop_token stop) const override;
    void advance(duration step);
    void set(time_point at);
    // How many threads sleep on this clock now; lets a test wait until its worker is asleep.
    std::size_t sleepers() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    mutable std::size_t sleepers_ = 0;
    time_point now_;
};

SleepResult sleep_until(Clock::time_point deadline, std::stop_token stop, const Clock& clock = steady_clock());
SleepResult sleep_for(Clock::duration duration, std::stop_token stop, const Clock& clock = steady_clock());

// A point in time by which something must be done.
class Deadline {
public:
    static Deadline after(Clock::duration duration, const Clock& clock = steady_clock()) {
        return Deadline(clock.now() + duration);
    }
    explicit Deadline(Clock::time_point at) : at_(at) {}

    Clock::time_point at() const { return at_; }
    bool is_expired(const Clock& clock = steady_clock()) const { return clock.now() >= at_; }
    // Zero once expired, never negative.
    Clock::duration remaining(const Clock& clock = steady_clock()) const {
        const auto left = at_ - clock.now();
        return left > Clock::duration::zero() ? left : Clock::duration::zero();
    }

private:
    Clock::time_point at_;
};

}  // namespace orvik::async
