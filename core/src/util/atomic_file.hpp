// Replacing a file's content all at once: temp file in the same folder, fsync, rename.
#pragma once

#include <expected>
#include <filesystem>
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
};

// Readers see either the old content or the new, never a mix; on failure the
// old file is untouched and the temp file is removed. The folder must exist.
// Errors read "doing X: cause".
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       const AtomicWriteOptions& options = {});

}  // namespace orvik::util
