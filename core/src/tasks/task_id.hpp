// Task ids: "task_" and a nanosecond count in lower-case hex, strictly increasing within the process.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orvik::tasks {

// "task_" followed by `nanos` in lower-case hex, no prefix, no leading zeros.
std::string format_task_id(std::uint64_t nanos);

// Makes task ids from a wall clock. Two ids made within one clock step would
// be equal, so each id takes the larger of the clock and the last id + 1.
// Safe to call from any thread.
class TaskIdGenerator {
public:
    // Nanoseconds since the Unix epoch; 0 for a clock set before it.
    using Clock = std::function<std::uint64_t()>;

    explicit TaskIdGenerator(Clock clock = system_clock_nanos);

    std::string next();

    static std::uint64_t system_clock_nanos();

private:
    Clock clock_;
    std::mutex mutex_;
    std::optional<std::uint64_t> last_;
};

// The generator that every task creator of this process shares.
TaskIdGenerator& process_task_ids();

}  // namespace orvik::tasks
