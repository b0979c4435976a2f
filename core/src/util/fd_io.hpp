// Whole writes to a POSIX file descriptor.
#pragma once

#include <string_view>

namespace orvik::util {

// Writes all of `data`, resuming after short writes and EINTR; 0 on success,
// else the errno of the failed write.
int write_all(int fd, std::string_view data);

}  // namespace orvik::util
