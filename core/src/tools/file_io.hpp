// File reads and writes of the file tools: regular files only, reads bounded
// in size, writes atomic where that keeps the file what it was, and never
// through a symbolic link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

namespace orvik::tools {

// Why a read or write did not happen.
struct FileFailure {
    enum class Kind { Io, NotRegular, TooLarge, Symlink, Stopped };
    // What became of a file rewritten in place whose write failed after its first byte.
    enum class Restore { NotNeeded, Restored, Lost };
    Kind kind = Kind::Io;
    std::error_code error;  // for Io
    Restore restore = Restore::NotNeeded;
    std::error_code restore_error;  // for Lost

    // The operating system's text for Io; our own for the other kinds.
    std::string message() const;
};

inline constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// Reads a whole regular file, never more than `limit` bytes: a longer file
// (one that grew since it was measured, say) fails as TooLarge. FIFOs and
// devices fail as NotRegular without blocking; a directory fails with EISDIR;
// a symbolic link as the last component fails as Symlink.
std::expected<std::string, FileFailure> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t limit = kNoLimit);

// Same, into a caller's buffer so that searches over many files reuse it.
std::expected<void, FileFailure> read_regular_file_into(const std::filesystem::path& path, std::uint64_t limit,
                                                        std::string& buffer);

struct WriteOptions {
    // Permission bits for the new content; unset keeps those of the file
    // being replaced, or the umask default for a new file.
    std::optional<mode_t> mode;
    // Looked at before anything is created and again right before the new
    // content takes the file's place: a call abandoned meanwhile (a time-out)
    // leaves the file as it was.
    std::stop_token stop;
    // A file rewritten in place keeps its old content this large in memory
    // while it is written, a larger one in a temp file (the tools' read limit).
    std::uint64_t keep_in_memory_up_to = std::uint64_t(50) << 20;
};

// Replaces (or creates) the file at the canonical `path`, keeping an existing
// file's owner, group, mode, hard links and mount. Atomically where that
// keeps them all: a temp file in the same folder given the old owner, fsync,
// rename. In place (overwrite, cut to size, fsync) where it cannot: more than
// one link, a mount point, an owner we may not set, a folder we may not add
// to; the old content is kept first and the new size reserved, and a write
// that fails puts the old content back (the failure says whether it could). Missing parent folders are created. The folder must resolve to itself
// (no link put in since it was resolved) and the last component must not be
// a symbolic link or anything but a regular file.
std::expected<void, FileFailure> write_file_confined(const std::filesystem::path& path, std::string_view content,
                                                     const WriteOptions& options = {});

}  // namespace orvik::tools
