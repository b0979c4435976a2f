// The small process between orvik and each command it runs: it keeps every
// process the command starts (setsid and double-forked ones included) as its
// own descendant and ends them all when the command is over or orvik goes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

namespace orvik::platform::reaper {

// What the reaper reports on its status pipe, one record per write.
struct Record {
    enum Kind : std::int32_t { Started = 1, SpawnFailed = 2, Exited = 3 };
    std::int32_t kind = 0;
    std::int32_t value = 0;  // the command's pid, the errno of the failed start, or its exit code
};

// Bytes the parent writes to the control pipe: a signal number for the
// command's process group while the command has not been reaped. Closing the
// pipe (by orvik or by its death) ends the whole tree.
struct Plan {
    const char* program = nullptr;  // resolved path
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // nullptr: orvik's own
    int stdio[3] = {-1, -1, -1};  // what becomes the command's 0/1/2; -1 keeps orvik's
    // What becomes the command's 3, 4, ... (kMaxExtraFds at most).
    static constexpr int kMaxExtraFds = 4;
    int extra[kMaxExtraFds] = {-1, -1, -1, -1};
    int extra_count = 0;
    int control = -1;  // read end of the control pipe
    int status = -1;  // write end of the status pipe
    bool limit_data = false;
    rlim_t data_limit = 0;  // the command's RLIMIT_DATA when limit_data
};

// The body of the forked reaper. Uses only system calls (the fork of a
// threaded program leaves it no locks it can trust) and never returns.
[[noreturn]] void run(const Plan& plan) noexcept;

}  // namespace orvik::platform::reaper
