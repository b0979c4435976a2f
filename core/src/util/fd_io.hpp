// Whole writes to a POSIX file descriptor.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace orvik::util {

// Writes all of `data`, resuming after short writes and EINTR; 0 on success,
// else the errno of the failed write.
int write_all(int fd, std::string_view data);

// Appends one whole record (a line with its newline) to a file opened with
// O_APPEND in a single write, so records of processes sharing the file never
// interleave. A short write is an error: writing the rest, or a lone newline,
// separately could land inside another writer's record. Errors: the OS text,
// or "short write".
std::expected<void, std::string> append_record(int fd, std::string_view record);

enum class FullWrite { Done, GaveUp, Failed };

// Writes all of `data` to a non-blocking `fd`, resuming after short writes and
// EINTR. Whenever the descriptor is full `wait_for_room` is asked: it waits
// (for room, up to its deadline, until a stop) and says whether to go on.
// A socket is written with MSG_NOSIGNAL, so a peer that has gone is an EPIPE
// error and no signal. On Failed `error` holds the errno (EIO for a write of nothing).
FullWrite write_all_nonblocking(int fd, std::string_view data, bool socket, const std::function<bool()>& wait_for_room,
                                int& error);

}  // namespace orvik::util
