/*
 * Checks that pool jobs run to completion whatever their waiters do, that results and failures
 * reach the receiver, and that the pool grows up to its limit. State captured by reference is
 * declared before the pool, since the pool's destructor may still be running jobs that use it.
 */
#include "async/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>

namespace orvik::async {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, JobFinishesAfterItsWaiterGivesUp) {
    std::atomic<bool> finished{false};
    std::latch release(1);
    {
        ThreadPool pool(2);
        std::stop_source stop;
        auto receiver = pool.spawn([&] {
            release.wait();
            finished = true;
            return std::string("saved");
        });
        stop.request_stop();
        // The job is held at the latch, so no value can be ready and the outcome must be Stopped.
        EXPECT_TRUE(std::holds_alternative<Stopped>(receiver.wait(stop.get_token())));
        { auto gone = std::move(receiver); }
        release.count_down();
    }  // the destructor waits for the job
    EXPECT_TRUE(finished.load());
}

TEST(ThreadPool, ResultsVoidJobsAndThrowingJobs) {
    ThreadPool pool;
    EXPECT_EQ(std::get<0>(pool.spawn([] { return 42; }).wait()), 42);
    std::atomic<int> ran{0};
    EXPECT_TRUE(std::holds_alternative<std::monostate>(pool.spawn([&] { ++ran; }).wait()));
    EXPECT_EQ(ran.load(), 1);
    auto failed = pool.spawn([]() -> int { throw std::runtime_error("x"); });
    // The exception skips send(), and destroying the job drops its sender, which closes the
    // receiver.
    EXPECT_TRUE(std::holds_alternative<Closed>(failed.wait()));
}

TEST(ThreadPool, GrowsSoJobsThatWaitOnEachOtherDoNotDeadlock) {
    ThreadPool pool(4);
    // Each job blocks until three have arrived, so fewer than three threads would never finish
    // them.
    std::latch all(3);
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i)
        pool.submit([&] {
            all.arrive_and_wait();
            ++done;
        });
    auto last = pool.spawn([&] { return done.load(); });
    EXPECT_TRUE(std::holds_alternative<int>(last.wait_for(10s)));
    EXPECT_LE(pool.thread_count(), 4u);
}

TEST(ThreadPool, DestructorRunsEveryQueuedJob) {
    std::atomic<int> ran{0};
    {
        // With one thread most jobs are likely still queued when the destructor starts; run()
        // returns only once the queue is empty.
        ThreadPool pool(1);
        for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace orvik::async
