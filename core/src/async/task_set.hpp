// A set of jobs on their own threads, at most N at once, stopped and joined together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "async/linked_stop.hpp"

namespace orvik::async {

// Runs jobs on std::jthreads of its own (never a shared pool, so nested sets
// cannot starve each other). With a limit, at most that many jobs run at once
// and the rest wait their turn in spawn order. A stop request (its own or the
// parent token's) is seen by every job's token, and jobs not yet started are
// then dropped unstarted, which destroys what they captured. The destructor
// requests stop and joins. A job must not join its own set.
class TaskSet {
public:
    using Job = std::move_only_function<void(std::stop_token)>;

    explicit TaskSet(std::optional<std::size_t> max_running = std::nullopt, std::stop_token parent = {});
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Starts or queues the job; false (job dropped) once stop was requested.
    bool spawn(Job job);
    // Waits until every job has finished; rethrows the first exception a job let out.
    void join();
    void request_stop() noexcept;
    std::stop_token stop_token() const noexcept { return stop_.token(); }
    std::size_t running() const;
    std::size_t pending() const;

private:
    void run_worker(Job job);
    void wait_idle();

    LinkedStop stop_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Job> pending_;
    std::size_t active_ = 0;
    std::size_t limit_;
    std::exception_ptr error_;
    std::vector<std::jthread> threads_;
};

}  // namespace orvik::async
