// Whole writes to a POSIX file descriptor.
#pragma once

#include <expected>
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

}  // namespace orvik::util
