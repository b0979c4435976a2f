/*
 * Tests the clocks and deadlines, using FakeClock where exact times matter and real time only for
 * short waits. Threads are synchronised through sleepers() or join(), so an advance cannot come
 * before the sleeper has fixed its deadline.
 */
#include "async/deadline.hpp"
#include "support/prompt_bound.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvik::async {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, FakeClockWakesSleepersOnlyWhenTimeReachesThem) {
    FakeClock clock;
    std::atomic<bool> woke{false};
    std::jthread sleeper([&] {
        EXPECT_EQ(sleep_for(10s, {}, clock), SleepResult::Elapsed);
        woke = true;
    });
    while (clock.sleepers() == 0) std::this_thread::yield();
    // One second short of the 10 s deadline; the later 1 s step reaches it exactly, which is
    // enough to wake.
    clock.advance(9s);
    // Real time, giving a wrongly woken sleeper a chance to show itself.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(woke.load());
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke.load());

    const Deadline deadline = Deadline::after(3s, clock);
    EXPECT_EQ(deadline.remaining(clock), 3s);
    clock.advance(5s);
    EXPECT_TRUE(deadline.is_expired(clock));
    // Two seconds overdue, but clamped to zero instead of -2 s.
    EXPECT_EQ(deadline.remaining(clock), 0s);
}

TEST(Deadline, StoppedSleepReturnsPromptlyOnEitherClock) {
    FakeClock fake;
    const Clock* clocks[] = {&steady_clock(), &fake};
    for (const Clock* clock : clocks) {
        std::stop_source stop;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(10ms);
            stop.request_stop();
        });
        auto start = std::chrono::steady_clock::now();
        // Nobody advances the fake clock, so only the stop can end its sleep.
        EXPECT_EQ(sleep_for(120s, stop.get_token(), *clock), SleepResult::Stopped);
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPromptly);
        // The deadline has passed and the stop is requested: Stopped must win.
        EXPECT_EQ(sleep_until(clock->now() - 1s, stop.get_token(), *clock), SleepResult::Stopped);
    }
}

TEST(Deadline, RealSleepLastsAtLeastItsDuration) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sleep_for(20ms, {}), SleepResult::Elapsed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace orvik::async
