/*
 * Checks that cancelling one copy of a token reaches its other copies and their waiters, whether
 * it comes before, during or after the start of a wait. Waits that end for another reason, a stop
 * or a time-out, must return false.
 */
#include "async/cancellation_token.hpp"
#include "support/prompt_bound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvik::async {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CopiesShareStateAndNewTokensAreIndependent) {
    CancellationToken a;
    CancellationToken b = a;
    CancellationToken other;
    EXPECT_FALSE(a.is_cancelled());
    b.cancel();
    // A second cancel must be harmless, since any holder of a copy may call it.
    b.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(a.token().stop_requested());
    EXPECT_FALSE(other.is_cancelled());
    EXPECT_TRUE(a.wait());  // already cancelled: returns at once
}

TEST(CancellationToken, OneCancelWakesEveryWaiter) {
    CancellationToken token;
    std::atomic<int> woke{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([copy = token, &woke] {
            if (copy.wait()) ++woke;
        });
    // Gives the waiters time to block; one that starts late sees the flag and still counts.
    std::this_thread::sleep_for(10ms);
    token.cancel();
    // Destroying the jthreads joins them, so the counter is final when read.
    waiters.clear();
    EXPECT_EQ(woke.load(), 4);
}

TEST(CancellationToken, CancelRacingWaiterRegistrationIsNeverLost) {
    for (int i = 0; i < 2000; ++i) {
        CancellationToken token;
        // No delay, so over the rounds the cancel can fall on either side of the waiter's flag
        // test.
        std::jthread canceller([token] { token.cancel(); });
        EXPECT_TRUE(token.wait_for(5s));
    }
}

TEST(CancellationToken, StoppedWaitReturnsPromptly) {
    CancellationToken token;
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(token.wait(stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPromptly);
    EXPECT_FALSE(token.wait_for(1ms));
}

}  // namespace
}  // namespace orvik::async
