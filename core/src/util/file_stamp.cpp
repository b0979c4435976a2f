// File stamps from stat results, and whether one is old enough to remember.
#include "util/file_stamp.hpp"

#include <sys/stat.h>

#include <chrono>

namespace orvik::util {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t(t.tv_sec) * kSecond + t.tv_nsec; }

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
    return FileStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                     nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool FileStamp::is_settled(std::int64_t now_ns) const {
    return ctime_ns < now_ns - kSecond && mtime_ns < now_ns - kSecond;
}

bool FileStamp::is_settled() const { return is_settled(wall_clock_ns()); }

std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace orvik::util
