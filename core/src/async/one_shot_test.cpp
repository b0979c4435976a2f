/*
 * Checks a one-value channel across threads: a wait on the receiver ends with the value, Closed,
 * Stopped or TimedOut, and the sender learns when the receiver is gone. Helper threads are
 * std::jthreads declared after the objects they reference, so they are joined before those objects
 * die. Reading with std::get<0> throws on any other outcome, which fails the test.
 */
#include "async/one_shot.hpp"
#include "support/prompt_bound.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace orvik::async {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, ValueCrossesThreadsOnce) {
    auto [sender, receiver] = OneShot<std::unique_ptr<std::string>>::make();
    std::jthread producer([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(s.send(std::make_unique<std::string>("done")));
        EXPECT_FALSE(s.send(std::make_unique<std::string>("again")));
    });
    EXPECT_EQ(*std::get<0>(receiver.wait()), "done");
    EXPECT_TRUE(std::holds_alternative<Closed>(receiver.wait()));  // taken already
}

TEST(OneShot, DroppingTheSenderWakesABlockedReceiver) {
    auto [sender, receiver] = OneShot<int>::make();
    // The optional lets the other thread destroy the sender at a chosen moment, through reset().
    auto holder = std::make_optional(std::move(sender));
    std::jthread dropper([&] {
        std::this_thread::sleep_for(10ms);
        holder.reset();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<Closed>(receiver.wait_for(120s)));
    // The elapsed time shows that the drop itself ended the wait, not the 120s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPromptly);
    EXPECT_TRUE(receiver.is_done());
}

TEST(OneShot, DroppingTheReceiverMakesSendReportIt) {
    auto [sender, receiver] = OneShot<int>::make();
    EXPECT_FALSE(sender.is_receiver_gone());
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_receiver_gone());
    EXPECT_FALSE(sender.send(1));
}

TEST(OneShot, StopAndTimeOutEndTheWaitButAReadyValueWins) {
    auto [sender, receiver] = OneShot<int>::make();
    EXPECT_TRUE(std::holds_alternative<TimedOut>(receiver.wait_for(5ms)));
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    EXPECT_TRUE(std::holds_alternative<Stopped>(receiver.wait(stop.get_token())));
    sender.send(7);
    // The token is still stopped here, so getting 7 shows that a ready value takes precedence.
    EXPECT_EQ(std::get<0>(receiver.wait(stop.get_token())), 7);
}

TEST(OneShot, SenderDropRacingTheWaitersRegistrationIsNeverLost) {
    for (int i = 0; i < 300; ++i) {
        auto [sender, receiver] = OneShot<int>::make();
        std::jthread racer([s = std::move(sender), i]() mutable {
            // Odd rounds send before the sender dies with the lambda; even rounds only drop it, so
            // 3 yields 3 and 4 yields Closed.
            if (i % 2) s.send(i);
        });
        auto result = receiver.wait_for(5s);
        if (i % 2)
            EXPECT_EQ(std::get<0>(result), i);
        else
            EXPECT_TRUE(std::holds_alternative<Closed>(result)) << i;
    }
}

}  // namespace
}  // namespace orvik::async
