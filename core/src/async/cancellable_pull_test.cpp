/*
 * Exercises next_unless_cancelled with streams that yield at once, block until interrupted, or
 * trigger a signal in the middle of a pull. The blocking stream shows that a signal really reaches
 * the wait, while the self-triggering ones fix the order of signal and item without relying on
 * thread timing.
 */
#include "async/cancellable_pull.hpp"
#include "support/prompt_bound.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvik::async {
namespace {

using namespace std::chrono_literals;

// A stream whose every pull blocks until its stop token is requested, like a model call waiting on the network.
FunctionStream<int> blocking_stream() {
    return FunctionStream<int>([](std::stop_token stop) -> std::optional<int> {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        // The predicate never holds, so only a stop request ends the wait; a signal that failed to
        // interrupt the stream would hang the test.
        cv.wait(lock, stop, [] { return false; });
        return std::nullopt;
    });
}

TEST(NextUnlessCancelled, ItemsThenEndWhenNothingIsCancelled) {
    VectorStream<int> stream({1, 2});
    CancellationToken token;
    EXPECT_EQ(std::get<0>(next_unless_cancelled(stream, token)), 1);
    EXPECT_EQ(std::get<0>(next_unless_cancelled(stream, token)), 2);
    EXPECT_TRUE(std::holds_alternative<Closed>(next_unless_cancelled(stream, token)));
}

TEST(NextUnlessCancelled, CancelDuringABlockedPullWinsPromptly) {
    auto stream = blocking_stream();
    CancellationToken token;
    // The short delay makes it likely that the pull is already blocked when the cancel comes.
    std::jthread canceller([token] {
        std::this_thread::sleep_for(10ms);
        token.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<Stopped>(next_unless_cancelled(stream, token)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPromptly);
}

TEST(NextUnlessCancelled, AnItemArrivingAsTheTokenCancelsIsKeptButNotOneArrivingAsTheCallerStops) {
    CancellationToken token;
    std::stop_source stop;
    FunctionStream<int> cancels_then_yields([&](std::stop_token) -> std::optional<int> {
        token.cancel();
        return 7;
    });
    EXPECT_EQ(std::get<0>(next_unless_cancelled(cancels_then_yields, token, stop.get_token())), 7);
    // The token is now cancelled, so this pull returns Stopped before the stream is asked.
    EXPECT_TRUE(std::holds_alternative<Stopped>(next_unless_cancelled(cancels_then_yields, token, stop.get_token())));

    // A fresh token is needed: the cancelled one would give Stopped by itself and hide the effect
    // of the caller's stop.
    CancellationToken untouched;
    FunctionStream<int> stops_then_yields([&](std::stop_token) -> std::optional<int> {
        stop.request_stop();
        return 7;
    });
    EXPECT_TRUE(std::holds_alternative<Stopped>(next_unless_cancelled(stops_then_yields, untouched, stop.get_token())));
}

TEST(NextUnlessCancelled, TheCallersStopCutsABlockedPullShort) {
    auto stream = blocking_stream();
    CancellationToken token;
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    EXPECT_TRUE(std::holds_alternative<Stopped>(next_unless_cancelled(stream, token, stop.get_token())));
    // The caller's stop ends this pull only and must not cancel the session.
    EXPECT_FALSE(token.is_cancelled());
}

TEST(NextUnlessCancelled, CancelRacingThePullStartIsNeverLost) {
    for (int i = 0; i < 200; ++i) {
        auto stream = blocking_stream();
        CancellationToken token;
        // Without a delay the cancel can land before the first check, between that check and the
        // callback registration, or during the pull. A stop_callback built on an already requested
        // token runs at once, which covers the middle case.
        std::jthread canceller([token] { token.cancel(); });
        EXPECT_TRUE(std::holds_alternative<Stopped>(next_unless_cancelled(stream, token)));
    }
    // An item is ready here, yet a token cancelled beforehand wins.
    VectorStream<int> never_pulled({1});
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_TRUE(std::holds_alternative<Stopped>(next_unless_cancelled(never_pulled, cancelled)));
}

}  // namespace
}  // namespace orvik::async
