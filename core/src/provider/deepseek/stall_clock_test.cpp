#include "provider/deepseek/stall_clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvik::deepseek {
namespace {

using namespace std::chrono_literals;

// Silence adds up between wake-ups until data arrives.
TEST(StallClock, CountsSilenceBetweenWakeUps) {
    const auto t0 = StallClock::Clock::time_point{};
    StallClock clock(60s, 900s, t0, 0);
    EXPECT_EQ(clock.wake_interval(), 1s);
    auto t = t0;
    EXPECT_TRUE(clock.wake(t += 1s, Arrival::Data, 0));
    for (int i = 0; i < 59; ++i) EXPECT_TRUE(clock.wake(t += 1s, Arrival::Nothing, 0)) << i;
    EXPECT_TRUE(clock.wake(t += 1s, Arrival::Data, 0)) << "data resets the count";
    for (int i = 0; i < 59; ++i) EXPECT_TRUE(clock.wake(t += 1s, Arrival::Nothing, 0)) << i;
    EXPECT_FALSE(clock.wake(t += 1s, Arrival::Nothing, 0));
    EXPECT_EQ(StallClock(200ms, 900s).wake_interval(), 50ms);
    EXPECT_EQ(StallClock(60s, 2s).wake_interval(), 500ms);
}

// Stopped time is told by the resume count, not by the size of the gap: a long gap
// without a continue counts (judged one wake later), one with a continue does not,
// and neither does one whose continue is noted only at the next wake.
TEST(StallClock, StoppedTimeIsLeftOutByTheResumeCount) {
    struct Row {
        const char* name;
        std::uint64_t at_gap;
        std::uint64_t at_next;
        bool stalls;
    };
    for (const Row& row : {Row{"no continue", 0, 0, true}, Row{"continued", 1, 1, false},
                           Row{"continue noted late", 0, 1, false}}) {
        for (const bool data : {false, true}) {
            auto t = StallClock::Clock::time_point{};
            StallClock clock(60s, 900s, t, 0);
            if (data) {
                EXPECT_TRUE(clock.wake(t += 1s, Arrival::Data, 0));
            }
            EXPECT_TRUE(clock.wake(t += 600s, Arrival::Nothing, row.at_gap)) << row.name << " is judged later";
            EXPECT_EQ(clock.wake(t += 1s, Arrival::Nothing, row.at_next), !row.stalls) << row.name << data;
            if (row.stalls) continue;
            int more = 1;
            while (more < 100 && clock.wake(t += 1s, Arrival::Nothing, 1)) ++more;
            EXPECT_GE(more, 59) << row.name << " counts the silence after the stop alone";
            EXPECT_LE(more, 60) << row.name;
        }
    }
    // Filler before data: a long gap counts toward the wait limit, not toward the stall.
    auto t = StallClock::Clock::time_point{};
    StallClock queued(60s, 900s, t, 0);
    EXPECT_TRUE(queued.wake(t += 899s, Arrival::Filler, 0));
    EXPECT_TRUE(queued.wake(t += 500ms, Arrival::Filler, 0));
    EXPECT_FALSE(queued.wake(t += 500ms, Arrival::Filler, 0));
}

// restart() begins the count anew once the request is sent.
TEST(StallClock, RestartsWhenTheRequestIsSent) {
    auto t = StallClock::Clock::time_point{};
    StallClock clock(10s, 30s, t, 0);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(clock.wake(t += 1s, Arrival::Nothing, 0));
    clock.restart(t);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(clock.wake(t += 1s, Arrival::Nothing, 0)) << i;
    EXPECT_FALSE(clock.wake(t += 1s, Arrival::Nothing, 0));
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
