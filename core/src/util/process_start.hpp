// When a process started: with its id, it names one process over time.
#pragma once

#include <cstdint>
#include <optional>

namespace orvik::util {

// When the process `pid` started, in clock ticks since boot; nothing when no
// such process runs (or /proc cannot tell). An id is reused, a start time with it is not.
std::optional<std::uint64_t> process_start_time(int pid);

}  // namespace orvik::util
