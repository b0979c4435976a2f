#include "async/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/one_shot.hpp"

namespace orvik::async {
namespace {

using namespace std::chrono_literals;

// Blocks until the token is stopped; true when it was (never on a time-out).
bool wait_for_stop(std::stop_token token, std::chrono::seconds limit = 10s) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, token, limit, [] { return false; }), token.stop_requested();
}

TEST(TaskSet, LimitCapsHowManyRunAtOnce) {
    std::atomic<int> now{0}, peak{0}, done{0};
    TaskSet set(3);
    for (int i = 0; i < 12; ++i)
        set.spawn([&](std::stop_token) {
            const int running = ++now;
            int seen = peak.load();
            while (running > seen && !peak.compare_exchange_weak(seen, running)) {
            }
            // Hold until three ran side by side, so a loaded machine cannot
            // finish each task before the next one starts.
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (peak.load() < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            std::this_thread::sleep_for(5ms);
            --now;
            ++done;
        });
    set.join();
    EXPECT_EQ(done.load(), 12);
    EXPECT_EQ(peak.load(), 3);
    EXPECT_EQ(set.running(), 0u);
}

TEST(TaskSet, DestroyedMidRunStopsAndJoinsItsThreads) {
    std::atomic<int> started{0}, saw_stop{0};
    auto [sender, receiver] = OneShot<int>::make();
    auto start = std::chrono::steady_clock::now();
    {
        TaskSet set(2);
        for (int i = 0; i < 2; ++i)
            set.spawn([&](std::stop_token token) {
                ++started;
                if (wait_for_stop(token)) ++saw_stop;
            });
        // Never starts: the two running jobs hold both places until the set dies.
        set.spawn([s = std::move(sender)](std::stop_token) mutable { s.send(1); });
        while (started < 2) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(set.pending(), 1u);
    }
    EXPECT_EQ(saw_stop.load(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The queued job was dropped unstarted, and dropping it closed its one-shot.
    EXPECT_TRUE(std::holds_alternative<Closed>(receiver.wait_for(0s)));
}

TEST(TaskSet, ParentStopReachesEveryJobAndRefusesNewOnes) {
    std::stop_source parent;
    TaskSet set(std::nullopt, parent.get_token());
    std::atomic<int> saw_stop{0};
    for (int i = 0; i < 4; ++i)
        set.spawn([&](std::stop_token token) {
            if (wait_for_stop(token)) ++saw_stop;
        });
    parent.request_stop();
    set.join();
    EXPECT_EQ(saw_stop.load(), 4);
    EXPECT_FALSE(set.spawn([](std::stop_token) {}));
}

TEST(TaskSet, JoinRethrowsTheFirstEscapedException) {
    TaskSet set;
    std::atomic<int> finished{0};
    set.spawn([](std::stop_token) { throw std::runtime_error("boom"); });
    set.spawn([&](std::stop_token) { ++finished; });
    EXPECT_THROW(set.join(), std::runtime_error);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_NO_THROW(set.join());
}

}  // namespace
}  // namespace orvik::async
