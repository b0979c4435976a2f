#include "provider/deepseek/stall_clock.hpp"

#include <gtest/gtest.h>

namespace orvik::deepseek {
namespace {

using namespace std::chrono_literals;

// Silence adds up between wake-ups until data arrives; a gap far longer than
// the wake interval (the process was stopped) adds nothing.
TEST(StallClock, CountsSilenceBetweenWakeUpsOnly) {
    const auto t0 = StallClock::Clock::time_point{};
    StallClock clock(60s, 900s, t0);
    EXPECT_EQ(clock.wake_interval(), 1s);
    auto t = t0;
    EXPECT_TRUE(clock.wake(t += 1s, Arrival::Data));
    for (int i = 0; i < 59; ++i) EXPECT_TRUE(clock.wake(t += 1s, Arrival::Nothing)) << i;
    EXPECT_TRUE(clock.wake(t += 1s, Arrival::Data)) << "data resets the count";
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(clock.wake(t += 1s, Arrival::Nothing));
    EXPECT_TRUE(clock.wake(t += 600s, Arrival::Nothing)) << "ten minutes stopped do not count";
    for (int i = 0; i < 29; ++i) EXPECT_TRUE(clock.wake(t += 1s, Arrival::Nothing)) << i;
    EXPECT_FALSE(clock.wake(t += 1s, Arrival::Nothing));
    EXPECT_EQ(StallClock(200ms, 900s).wake_interval(), 50ms);
    EXPECT_EQ(StallClock(60s, 2s).wake_interval(), 500ms);
}

// Once data has started, keep-alives are no progress: a stream of filler stalls.
TEST(StallClock, FillerAfterDataStalls) {
    auto t = StallClock::Clock::time_point{};
    StallClock clock(10s, 900s, t);
    EXPECT_TRUE(clock.wake(t += 1s, Arrival::Data));
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(clock.wake(t += 1s, Arrival::Filler)) << i;
    EXPECT_FALSE(clock.wake(t += 1s, Arrival::Filler));
}

// Before data, filler keeps the connection alive past the stall limit, but not past the
// wait limit; silence without even filler still stalls at the stall limit.
TEST(StallClock, WaitLimitBoundsTheTimeBeforeData) {
    auto t = StallClock::Clock::time_point{};
    StallClock filler(10s, 30s, t);
    for (int i = 0; i < 29; ++i) EXPECT_TRUE(filler.wake(t += 1s, Arrival::Filler)) << i;
    EXPECT_FALSE(filler.wake(t += 1s, Arrival::Filler));

    t = {};
    StallClock silent(10s, 30s, t);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(silent.wake(t += 1s, Arrival::Nothing)) << i;
    EXPECT_FALSE(silent.wake(t += 1s, Arrival::Nothing));

    t = {};
    StallClock served(10s, 30s, t);
    for (int i = 0; i < 29; ++i) EXPECT_TRUE(served.wake(t += 1s, Arrival::Filler));
    EXPECT_TRUE(served.wake(t += 1s, Arrival::Data)) << "data before the limit ends the wait";
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(served.wake(t += 1s, Arrival::Data)) << "no total cap";
}

}  // namespace
}  // namespace orvik::deepseek
