// Reading a whole file into memory with the operating system's error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

struct stat;

namespace orvik::util {

// Why a bounded read of a regular file failed.
struct RegularReadError {
    enum class Kind { Os, Link, NotRegular, TooLarge } kind = Kind::Os;
    int os_error = 0;
    // "not a regular file", "larger than {limit} bytes", "it is a symbolic link" or the OS error text.
    std::string cause(std::uint64_t limit) const;
};

// The one bounded read of a regular file: the bytes of `name` relative to the
// open folder `dir_fd` (AT_FDCWD for a plain path) into `buffer` (reused by
// callers that read many files) when it is a regular file of at most `limit`
// bytes. Opening never blocks on a FIFO and never reads a device; false when
// the file does not exist. Without `follow_links` a link fails with
// Kind::Link. `info`, when given, receives the file's status.
std::expected<bool, RegularReadError> read_bounded_regular_file_into(int dir_fd, const char* name,
                                                                     std::uint64_t limit, bool follow_links,
                                                                     std::string& buffer,
                                                                     struct stat* info = nullptr);

// Reads the open file `fd` from where it stands to its end into `buffer` (replacing it), never
// keeping more than `limit` + 1 bytes; `expected` is the size of the regular file (0: unknown).
// True when it ended within `limit`; an errno when a read failed.
std::expected<bool, int> read_open_file(int fd, std::uint64_t expected, std::uint64_t limit, std::string& buffer);

// The same into a fresh string; nullopt when the file does not exist.
std::expected<std::optional<std::string>, RegularReadError> read_bounded_regular_file_at(int dir_fd, const char* name,
                                                                                 std::uint64_t limit,
                                                                                 bool follow_links);

// The same for a path, following links: a cloned project's `x -> /dev/zero`
// or a FIFO is refused instead of exhausting memory or blocking.
std::expected<std::optional<std::string>, RegularReadError> read_regular_file(const std::filesystem::path& path,
                                                                              std::uint64_t limit);

// The first bytes of a regular file, for readers that cut a long file instead of refusing it.
struct FileHead {
    std::string bytes;  // at most `limit`
    bool cut = false;   // the file held more
};
// read_regular_file, but a file longer than `limit` gives its first `limit` bytes.
std::expected<std::optional<FileHead>, RegularReadError> read_regular_file_head(const std::filesystem::path& path,
                                                                               std::uint64_t limit);

}  // namespace orvik::util
