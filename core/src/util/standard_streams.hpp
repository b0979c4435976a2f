// Standard output and standard error written whole, however the parent left their descriptors.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace orvik::util {

// Writes all of `data` to `fd`, resuming after short writes and EINTR. A
// descriptor that is non-blocking (a parent's flag, shared with us) and full
// is waited on with poll until it has room; its flags are never changed.
// 0 on success, else the errno of the failed write (EPIPE: the reader left).
int write_all_waiting(int fd, std::string_view data);

// Puts stdout and stderr on the writer above: stdio keeps its calls but no
// buffer of its own, and each of its writes goes out whole through
// write_all_waiting, since glibc drops buffered bytes a write refused with
// EAGAIN. A failed write is recorded, not retried, and later writes to that
// stream go on. Called once, first thing in main, before any thread.
void use_whole_standard_writes();

// The errno of the first failed write to standard output or error (1 or 2)
// through these writers, other than EPIPE: a reader that left is no failure.
std::optional<int> standard_write_failure(int fd);
// Records a failed write to `fd` (1 or 2) by a writer of its own.
void record_standard_write(int fd, int error);

// The descriptor behind `stream`: stdout and stderr replaced above have none of
// their own in stdio's eyes (fileno gives -1).
int descriptor_of(std::FILE* stream);

}  // namespace orvik::util
