// Task ids from the wall clock, never repeated within the process.
#include "tasks/task_id.hpp"

#include <chrono>

#include <fmt/format.h>

namespace orvik::tasks {

// Makes task ids from clock readings: next() reads the clock, steps past the last number under the
// mutex and formats the result.
std::string format_task_id(std::uint64_t nanos) { return fmt::format("task_{:x}", nanos); }

TaskIdGenerator::TaskIdGenerator(Clock clock) : clock_(std::move(clock)) {}

std::uint64_t TaskIdGenerator::system_clock_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string TaskIdGenerator::next() {
    const std::uint64_t now = clock_();
    std::lock_guard lock(mutex_);
    std::uint64_t id = now;
    // After a last id of 100, a reading of 98 or 100 gives 101, while 105 is taken as it is.
    if (last_ && *last_ >= id) id = *last_ + 1;
    last_ = id;
    return format_task_id(id);
}

TaskIdGenerator& process_task_ids() {
    static TaskIdGenerator ids;
    return ids;
}

}  // namespace orvik::tasks
