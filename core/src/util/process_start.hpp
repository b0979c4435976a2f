// When a process started: with its id, it names one process over time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvik::util {

// The fields of /proc/<pid>/stat after the command name, from the state
// (field 3) on; nothing when no such process runs.
std::optional<std::vector<std::string>> process_stat_fields(int pid);

// When the process `pid` started, in clock ticks since boot; nothing when no
// such process runs (or /proc cannot tell). An id is reused, a start time with it is not.
std::optional<std::uint64_t> process_start_time(int pid);

// The parent of the process `pid`; nothing when no such process runs.
std::optional<pid_t> process_parent(int pid);

}  // namespace orvik::util
