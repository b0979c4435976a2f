// The process-wide cache of tool-call threads.
#include "executor/call_threads.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/syscalls.hpp"

namespace orvik::executor {

namespace {

constexpr auto kSpin = std::chrono::microseconds(200);

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::move_only_function<void()> job;
    std::atomic<bool> has_job{false};
    bool exiting = false;
    std::thread thread;
};

class CallThreads {
public:
    ~CallThreads() {
        std::vector<std::unique_ptr<Worker>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(all_);
        }
        for (auto& worker : all) {
            {
                std::lock_guard lock(worker->mutex);
                worker->exiting = true;
            }
            worker->wake.notify_one();
            worker->thread.join();
        }
    }

    std::expected<void, std::string> submit(std::move_only_function<void()> job) {
        Worker* worker = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                worker = idle_.back();
                idle_.pop_back();
            }
        }
        if (!worker) {
            // Only a worker whose thread runs is kept (the destructor joins each
            // one), and once it runs, keeping it cannot fail: room is made first.
            try {
                std::lock_guard lock(mutex_);
                all_.reserve(all_.size() + 1);
                auto fresh = std::make_unique<Worker>();
                fresh->thread = util::sys::start_thread([this, w = fresh.get()] { run(*w); });
                worker = fresh.get();
                all_.push_back(std::move(fresh));
            } catch (const std::exception& e) {
                return std::unexpected(fmt::format("failed to start a thread for the call: {}", e.what()));
            }
        }
        {
            std::lock_guard lock(worker->mutex);
            worker->job = std::move(job);
            worker->has_job.store(true, std::memory_order_release);
        }
        worker->wake.notify_one();
        return {};
    }

private:
    void run(Worker& worker) {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock(worker.mutex);
                worker.wake.wait(lock, [&] { return worker.has_job.load() || worker.exiting; });
                if (!worker.has_job) return;
                job = std::move(worker.job);
                worker.has_job = false;
            }
            try {
                job();
            } catch (...) {
                // Call bodies guard themselves; nothing may end this thread.
            }
            job = nullptr;
            {
                std::lock_guard lock(mutex_);
                idle_.push_back(&worker);
            }
            // The next call of a batch usually follows within microseconds.
            const auto until = std::chrono::steady_clock::now() + kSpin;
            while (!worker.has_job.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> all_;
    std::vector<Worker*> idle_;
};

}  // namespace

std::expected<void, std::string> try_run_on_call_thread(std::move_only_function<void()> job) {
    static CallThreads threads;
    return threads.submit(std::move(job));
}

}  // namespace orvik::executor
