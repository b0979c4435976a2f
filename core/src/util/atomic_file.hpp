// Replacing a file's content all at once: temp file in the same folder, fsync, rename.
#pragma once

#include <chrono>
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
    // Owner and group the temp file is given before the rename, so replacing
    // a file of another user (as root, say) keeps it theirs.
    struct Owner {
        unsigned uid = 0;
        unsigned gid = 0;
    };
    std::optional<Owner> owner;
    // Off for a file that its readers check and can rebuild (a cache): the
    // bytes and the rename are then not synced to the disk.
    bool durable = true;
};

// Readers see either the old content or the new, never a mix; on failure the
// old file is untouched and the temp file is removed. The folder must exist.
// Errors read "doing X: cause".
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       const AtomicWriteOptions& options = {});

// Which step of an atomic write failed, with the operating system's error.
struct AtomicWriteFailure {
    enum class Step { CreateTemp, SetOwner, SetMode, Write, Sync, Close, Stopped, Replace } step = Step::Write;
    int os_error = 0;
    // "writing {shown}: {os error text}", the step named as it reads.
    std::string message(std::string_view shown) const;
};

// The one implementation behind every atomic write: a fresh temp file
// (O_EXCL | O_NOFOLLOW, named by is_atomic_temp_name whatever `name` is, so
// it fits wherever `name` does) in the open folder, write, fsync, rename over `name`
// (which replaces a link rather than writing through it), fsync the folder.
// `exact_mode` gives the result exactly these bits (the umask does not narrow
// them) and wins over `options`.
std::expected<void, AtomicWriteFailure> replace_file_atomically_at(int dir_fd, std::string_view name,
                                                                   std::string_view bytes,
                                                                   const AtomicWriteOptions& options,
                                                                   std::optional<unsigned> exact_mode = std::nullopt);

// Whether `name` is a temp file of the atomic writer: ".orvik-tmp-…", or the
// ".{name}.tmp-{pid}-{n}" that earlier versions left behind.
bool is_atomic_temp_name(std::string_view name);

// Removes the atomic writer's temp files in the open folder (and, with
// `subfolders`, in the folders directly inside it, links not followed) that a
// writer killed mid-write left: regular files of the current user whose name
// is the current form and names a process (id and start time) that no longer
// runs. Other names, links and other users' files are never touched. Best
// effort: nothing is reported.
void remove_stale_temp_files_at(int dir_fd, bool subfolders);
// The same for the folder at `dir` (not followed when it is a link), at most
// once per folder in this process.
void sweep_temp_files_once(const std::filesystem::path& dir, bool subfolders);

}  // namespace orvik::util
