// The stamp git's caches compare a file or folder by.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "util/file_stamp.hpp"
#include "util/syscalls.hpp"

namespace orvik::git {

// A path's own stamp, a link not followed; all zero when it is missing.
inline util::FileStamp path_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (util::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return util::FileStamp::of(st);
}

}  // namespace orvik::git
