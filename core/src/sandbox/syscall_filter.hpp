// The system calls a confined command is refused, as the program bwrap loads before it starts the command.
#pragma once

#include <expected>
#include <string>

#include "util/unique_fd.hpp"

namespace orvik::sandbox {

// The filter as a classic BPF program (what `bwrap --seccomp` reads), built
// once per process; the cause when it cannot be built. Refused with EPERM:
// socket() for AF_UNIX (socketpair() stays), the keyring calls, ptrace, bpf,
// perf_event_open, userfaultfd, and clone()/unshare() with CLONE_NEWUSER;
// clone3() fails with ENOSYS so that the C library falls back to clone(),
// whose flags the filter can read. Calls of another architecture end the process.
const std::expected<std::string, std::string>& syscall_filter();

// A new descriptor holding `program`, read from its start: bwrap reads it to
// the end, so each start needs one of its own. Close-on-exec, so only the
// child it is handed to gets it.
std::expected<util::UniqueFd, std::string> filter_descriptor(const std::string& program);

}  // namespace orvik::sandbox
