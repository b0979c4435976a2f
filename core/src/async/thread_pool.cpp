#include "async/thread_pool.hpp"

#include <algorithm>

namespace orvik::async {

ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        shutting_down_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void ThreadPool::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // Idle threads may already be claimed by earlier queued jobs.
        if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
            try {
                threads_.emplace_back([this] { run(); });
                return;
            } catch (...) {
                // With no thread at all the job would never run: give it back to the caller.
                if (threads_.empty()) {
                    jobs_.pop_back();
                    throw;
                }
            }
        }
    }
    work_.notify_one();
}

void ThreadPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        work_.wait(lock, [&] { return !jobs_.empty() || shutting_down_; });
        --idle_;
        if (jobs_.empty()) return;  // shutting down with nothing left to run
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Nobody to report to: the job was detached by design.
        }
        job = nullptr;
        lock.lock();
    }
}

std::size_t ThreadPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace orvik::async
