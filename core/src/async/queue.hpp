// An unbounded multi-producer queue whose pop honours a stop token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "async/wait_result.hpp"

namespace orvik::async {

// Unbounded MPSC queue: send() never blocks, close() ends it for the
// receiver once the items already queued are drained. Shared between threads
// by reference or shared_ptr; every member is thread-safe.
template <class T>
class Queue {
public:
    using PopResult = std::variant<T, Closed, Stopped>;
    using TimedPopResult = std::variant<T, Closed, Stopped, TimedOut>;

    // Queues the item and wakes a waiter; false (item dropped) after close().
    bool send(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take();
    }

    // Waits for the next item. A queued item wins over a stop that is already requested.
    PopResult pop(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !items_.empty() || closed_; })) return Stopped{};
        if (auto item = take()) return PopResult(std::in_place_index<0>, std::move(*item));
        return Closed{};
    }

    TimedPopResult pop_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, stop, timeout, [&] { return !items_.empty() || closed_; })) {
            if (stop.stop_requested()) return Stopped{};
            return TimedOut{};
        }
        if (auto item = take()) return TimedPopResult(std::in_place_index<0>, std::move(*item));
        return Closed{};
    }

private:
    std::optional<T> take() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace orvik::async
