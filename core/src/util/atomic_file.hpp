// Replacing a file's content all at once: temp file in the same folder, fsync, rename.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvik::util {

struct AtomicWriteOptions {
    // Permission bits of the temp file when it is created (the umask still
    // narrows them). Secrets pass 0600 so the bytes are never readable by others.
    unsigned new_file_mode = 0644;
    // When the target already exists, give the new file the old one's bits.
    // Off for secrets: the result then always has new_file_mode, even if the
    // old file was wider.
    bool keep_existing_mode = true;
    // Looked at once the bytes are synced: a stop then leaves the old file as it was.
    std::stop_token stop;
};

// Readers see either the old content or the new, never a mix; on failure the
// old file is untouched and the temp file is removed. The folder must exist.
// Errors read "doing X: cause".
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       const AtomicWriteOptions& options = {});

// Which step of an atomic write failed, with the operating system's error.
struct AtomicWriteFailure {
    enum class Step { CreateTemp, SetMode, Write, Sync, Close, Stopped, Replace } step = Step::Write;
    int os_error = 0;
    // "writing {shown}: {os error text}", the step named as it reads.
    std::string message(std::string_view shown) const;
};

// The one implementation behind every atomic write: a fresh temp file
// (O_EXCL | O_NOFOLLOW) in the open folder, write, fsync, rename over `name`
// (which replaces a link rather than writing through it), fsync the folder.
// `exact_mode` gives the result exactly these bits (the umask does not narrow
// them) and wins over `options`.
std::expected<void, AtomicWriteFailure> replace_file_atomically_at(int dir_fd, std::string_view name,
                                                                   std::string_view bytes,
                                                                   const AtomicWriteOptions& options,
                                                                   std::optional<unsigned> exact_mode = std::nullopt);

}  // namespace orvik::util
