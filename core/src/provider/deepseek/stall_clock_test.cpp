#include "provider/deepseek/stall_clock.hpp"

#include <gtest/gtest.h>

namespace orvik::deepseek {
namespace {

using namespace std::chrono_literals;

// Silence adds up between wake-ups until a line arrives; a gap far longer than
// the wake interval (the process was stopped) adds nothing.
TEST(StallClock, CountsSilenceBetweenWakeUpsOnly) {
    const auto t0 = StallClock::Clock::time_point{};
    StallClock clock(60s, t0);
    EXPECT_EQ(clock.wake_interval(), 1s);
    auto t = t0;
    for (int i = 0; i < 59; ++i) EXPECT_TRUE(clock.wake(t += 1s, false)) << i;
    EXPECT_TRUE(clock.wake(t += 1s, true)) << "a line resets the count";
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(clock.wake(t += 1s, false));
    EXPECT_TRUE(clock.wake(t += 600s, false)) << "ten minutes stopped do not count";
    for (int i = 0; i < 29; ++i) EXPECT_TRUE(clock.wake(t += 1s, false)) << i;
    EXPECT_FALSE(clock.wake(t += 1s, false));
    EXPECT_EQ(StallClock(200ms).wake_interval(), 50ms);
}

}  // namespace
}  // namespace orvik::deepseek
