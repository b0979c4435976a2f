// The system calls a confined command is refused, as the program bwrap loads before it starts the command.
#pragma once

#include <expected>
#include <string>

#include "util/unique_fd.hpp"

namespace orvik::sandbox {

// The filter as a classic BPF program (what `bwrap --seccomp` reads), built
// once per process; the cause when it cannot be built. Refused with EPERM:
// socket() of every family but AF_INET, AF_INET6 and AF_NETLINK, socketpair()
// of any type but SOCK_STREAM and SOCK_SEQPACKET, the keyring calls, ptrace, bpf,
// perf_event_open, userfaultfd, and clone()/unshare() with CLONE_NEWUSER;
// clone3() and io_uring fail with ENOSYS so that libraries fall back (the C
// library to clone(), whose flags the filter can read). Calls of another
// architecture end the process.
const std::expected<std::string, std::string>& syscall_filter();

// A new descriptor holding `program`, read from its start: bwrap reads it to
// the end, so each start needs one of its own. Close-on-exec, so only the
// child it is handed to gets it.
std::expected<util::UniqueFd, std::string> filter_descriptor(const std::string& program);

}  // namespace orvik::sandbox
