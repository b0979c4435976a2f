#include "async/task_set.hpp"

#include <limits>

namespace orvik::async {

TaskSet::TaskSet(std::optional<std::size_t> max_running, std::stop_token parent)
    : stop_({std::move(parent)}),
      // A limit of 0 would never start anything; treat it as one at a time.
      limit_(max_running ? std::max<std::size_t>(*max_running, 1) : std::numeric_limits<std::size_t>::max()) {}

TaskSet::~TaskSet() {
    request_stop();
    wait_idle();
    threads_.clear();
}

bool TaskSet::spawn(Job job) {
    std::unique_lock lock(mutex_);
    if (stop_.stop_requested()) return false;
    if (active_ >= limit_) {
        pending_.push_back(std::move(job));
        return true;
    }
    ++active_;
    try {
        threads_.emplace_back([this, job = std::move(job)]() mutable { run_worker(std::move(job)); });
    } catch (...) {
        --active_;  // otherwise join() would wait for a worker that never started
        throw;
    }
    return true;
}

void TaskSet::run_worker(Job job) {
    const std::stop_token token = stop_.token();
    for (;;) {
        try {
            job(token);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
        job = nullptr;  // its captures die here, outside the lock
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.empty() && !token.stop_requested()) {
                job = std::move(pending_.front());
                pending_.pop_front();
                continue;
            }
            dropped.swap(pending_);
            --active_;
            // Notify under the lock: the set may be destroyed as soon as a waiter sees zero.
            if (active_ == 0) idle_.notify_all();
        }
        return;
    }
}

void TaskSet::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
}

void TaskSet::join() {
    wait_idle();
    std::vector<std::jthread> finished;
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        finished.swap(threads_);
        error = std::exchange(error_, nullptr);
    }
    finished.clear();
    if (error) std::rethrow_exception(error);
}

void TaskSet::request_stop() noexcept {
    stop_.request_stop();
    std::deque<Job> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(pending_);
}

std::size_t TaskSet::running() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::size_t TaskSet::pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace orvik::async
