// File stamps from stat results, and whether one is old enough to remember.
#include "util/file_stamp.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace orvik::util {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Folds seconds and the remainder into one signed count: 2 s and 5 ns give 2000000005. Widening
// comes before the multiplication.
std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t(t.tv_sec) * kSecond + t.tv_nsec; }

template <class T>
bool take_number(std::string_view& line, T& out) {
    // from_chars skips no blanks and fails on a number too large for T; the line is cut only after
    // success.
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
    if (ec != std::errc() || end == line.data()) return false;
    line.remove_prefix(std::size_t(end - line.data()));
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return true;
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
    return FileStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                     nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::string FileStamp::text() const { return fmt::format("{} {} {} {} {}", dev, ino, size, mtime_ns, ctime_ns); }

std::optional<FileStamp> FileStamp::parse(std::string_view& text) {
    FileStamp s;
    // The order must match text(). Numbers before a failing one are already cut from `text`, so a
    // caller cannot retry from the same view.
    if (!take_number(text, s.dev) || !take_number(text, s.ino) || !take_number(text, s.size) ||
        !take_number(text, s.mtime_ns) || !take_number(text, s.ctime_ns))
        return std::nullopt;
    return s;
}

bool FileStamp::is_settled(std::int64_t now_ns) const {
    // Both comparisons are strict: a stamp exactly one second old is not settled yet, and neither
    // is one that lies ahead of the clock.
    return ctime_ns < now_ns - kSecond && mtime_ns < now_ns - kSecond;
}

bool FileStamp::is_settled() const { return is_settled(wall_clock_ns()); }

std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace orvik::util
