// A growing pool of threads for blocking jobs that must finish even when nobody waits for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "async/one_shot.hpp"

namespace orvik::async {

// Runs detached blocking jobs (a file write, a memory save) to the end: a
// waiter that gives up, through a stop token on the one-shot that spawn()
// returns, never cancels the job. Starts a thread when no idle one is there,
// up to max_threads; beyond that, jobs queue. The destructor runs every queued
// job, then joins. A job that throws is swallowed; spawn()'s receiver then
// reports Closed.
class ThreadPool {
public:
    using Job = std::move_only_function<void()>;

    explicit ThreadPool(std::size_t max_threads = 64);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(Job job);

    // Runs `fn` on the pool and hands its result (std::monostate for void) to the receiver.
    template <class Fn>
    auto spawn(Fn fn) {
        using R = std::invoke_result_t<Fn&>;
        using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        auto [sender, receiver] = OneShot<Value>::make();
        submit([fn = std::move(fn), sender = std::move(sender)]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                sender.send(std::monostate{});
            } else {
                sender.send(fn());
            }
        });
        return std::move(receiver);
    }

    std::size_t thread_count() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
    bool shutting_down_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace orvik::async
