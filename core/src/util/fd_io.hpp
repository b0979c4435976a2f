// Whole writes to a POSIX file descriptor.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace orvik::util {

// Writes all of `data`, resuming after short writes and EINTR; 0 on success,
// else the errno of the failed write.
int write_all(int fd, std::string_view data);

// Appends one whole record (a line with its newline) to a log opened with
// O_RDWR|O_APPEND, so that the log holds whole lines only, whatever other
// processes and failures did: under an exclusive flock (waited for up to
// `lock_wait`), and only while `name` in `dir_fd` still means the opened file
// (else false: another process moved it, open the name again). A log that
// does not end in a newline (a writer killed mid-write, a power loss) gets
// one before the record, in the record's one write; a short write (a full
// disk) is cut back off. Errors: the OS text, "short write", or "locked by
// another process" once the wait ran out.
std::expected<bool, std::string> append_record(int fd, std::string_view record, int dir_fd, const char* name,
                                               std::chrono::milliseconds lock_wait = std::chrono::seconds(1));

// Takes flock(`operation`) on `fd`, trying again for up to `wait` while
// another holder has it. False with errno set (EWOULDBLOCK once the wait ran out).
bool lock_within(int fd, int operation, std::chrono::milliseconds wait);

enum class FullWrite { Done, GaveUp, Failed };

// Writes all of `data` to a non-blocking `fd`, resuming after short writes and
// EINTR. Whenever the descriptor is full `wait_for_room` is asked: it waits
// (for room, up to its deadline, until a stop) and says whether to go on.
// A socket is written with MSG_NOSIGNAL, so a peer that has gone is an EPIPE
// error and no signal. On Failed `error` holds the errno (EIO for a write of nothing).
FullWrite write_all_nonblocking(int fd, std::string_view data, bool socket, const std::function<bool()>& wait_for_room,
                                int& error);

}  // namespace orvik::util
