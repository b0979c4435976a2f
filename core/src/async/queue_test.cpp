/*
 * Checks the queue's delivery order, its behaviour after close, and how stops and time limits end
 * a blocked pop. The test thread is the sole consumer, while helper threads send, stop or close.
 * Those threads are joined before the queue they reference is destroyed, because they are declared
 * after it.
 */
#include "async/queue.hpp"
#include "support/prompt_bound.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvik::async {
namespace {

using namespace std::chrono_literals;

TEST(Queue, DeliversInOrderThenDrainsAfterClose) {
    Queue<std::unique_ptr<int>> queue;
    EXPECT_TRUE(queue.send(std::make_unique<int>(1)));
    EXPECT_TRUE(queue.send(std::make_unique<int>(2)));
    queue.close();
    EXPECT_FALSE(queue.send(std::make_unique<int>(3)));
    // Closing refuses new items but keeps queued ones, so 1 and 2 still come out before Closed.
    EXPECT_EQ(*std::get<0>(queue.pop()), 1);
    EXPECT_EQ(*std::get<0>(queue.pop_for(1s)), 2);
    EXPECT_TRUE(std::holds_alternative<Closed>(queue.pop()));
    EXPECT_FALSE(queue.try_pop().has_value());
}

TEST(Queue, ManyProducersLoseNothing) {
    Queue<int> queue;
    constexpr int kProducers = 4, kEach = 5000;
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&queue, p] {
            // The value carries its producer and position: 2 * 5000 + 7 = 10007 gives 10007 / 5000
            // = 2 and 10007 % 5000 = 7.
            for (int i = 0; i < kEach; ++i) queue.send(p * kEach + i);
        });
    // Starts at -1 so that position 0 counts as an advance.
    std::vector<int> last(kProducers, -1);
    // Pops exactly as many items as were sent; a lost one would leave pop() blocked, as it has no
    // time limit.
    for (int n = 0; n < kProducers * kEach; ++n) {
        int value = std::get<0>(queue.pop());
        // Each producer's items arrive in the order it sent them.
        EXPECT_GT(value % kEach, last[value / kEach]);
        last[value / kEach] = value % kEach;
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(Queue, StoppedAndTimedPopsReturnPromptly) {
    Queue<std::string> queue;
    EXPECT_TRUE(std::holds_alternative<TimedOut>(queue.pop_for(5ms)));
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<Stopped>(queue.pop(stop.get_token())));
    // The stop was requested by the previous pop, so this one returns without using its 120s.
    EXPECT_TRUE(std::holds_alternative<Stopped>(queue.pop_for(120s, stop.get_token())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPromptly);
    // An item already queued wins over the stop.
    queue.send("ready");
    EXPECT_EQ(std::get<0>(queue.pop(stop.get_token())), "ready");
}

TEST(Queue, StopOrCloseRacingTheWaitersRegistrationIsNeverLost) {
    for (int i = 0; i < 1000; ++i) {
        Queue<int> queue;
        std::stop_source stop;
        std::jthread racer([&, i] {
            if (i % 2)
                stop.request_stop();
            else
                queue.close();
        });
        // No sleep precedes the race, so the signal may land before or during the wait. A missed
        // wake-up would surface as TimedOut.
        auto result = queue.pop_for(5s, stop.get_token());
        EXPECT_FALSE(std::holds_alternative<TimedOut>(result)) << i;
    }
}

}  // namespace
}  // namespace orvik::async
