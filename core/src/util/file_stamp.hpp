// What tells one version of a file from another without reading it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace orvik::util {

// A checkout can set the modification time back, never the change time; a
// rename over the file gives another inode.
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    static FileStamp of(const struct stat& st);
    // Unchanged for more than a second at `now_ns`: a file written again
    // within one time-stamp tick keeps its stamp, so what a younger file
    // holds must not be remembered by it.
    bool is_settled(std::int64_t now_ns) const;
    bool is_settled() const;
    auto operator<=>(const FileStamp&) const = default;  // member by member, in this order

    // "dev ino size mtime ctime", as the caches keep it; parse() takes the five
    // numbers from the front of `text` and the one space after them, if any.
    std::string text() const;
    static std::optional<FileStamp> parse(std::string_view& text);
};

// The wall clock in nanoseconds since 1970, the clock file time stamps use.
std::int64_t wall_clock_ns();

}  // namespace orvik::util
