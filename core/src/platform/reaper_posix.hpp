// The small process between orvik and each command it runs: it keeps every
// process the command starts (setsid and double-forked ones included) as its
// own descendant and ends them all when the command is over or orvik goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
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
    int control = -1;  // read end of the control pipe
    int status = -1;  // write end of the status pipe
};

// Whether the reaper is started on orvik's own memory (clone with CLONE_VM and
// a stack of its own) rather than by a fork: no copy of orvik's page tables,
// and no copy-on-write faults in orvik while commands run. Off where the
// reaper cannot make its system calls without libc (errno lives in the
// starting thread's storage) and under the sanitizers.
#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
inline constexpr bool kSharesMemory = true;
#else
inline constexpr bool kSharesMemory = false;
#endif

// The stack a reaper on orvik's memory runs on; the lowest page is a guard.
inline constexpr std::size_t kStackBytes = 128 * 1024;

// The body of the reaper. Makes only raw system calls (it may run on orvik's
// memory, beside orvik's threads, after the thread that started it is gone)
// and never returns. Started by a fork, it takes the plan as it is; started
// by clone, the plan must stay in place until the first record arrives.
[[noreturn]] void run(const Plan& plan) noexcept;
// run() as a clone entry point; `plan` is a Plan.
int run_cloned(void* plan) noexcept;

}  // namespace orvik::platform::reaper
