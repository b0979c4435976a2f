// Folders and files orvik owns inside a project (.orvik/...), opened without following links.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace orvik::util {

// Opens `relative` (".orvik/tasks") below `root` one folder at a time with
// O_NOFOLLOW, creating missing folders when `create` is set. The root itself
// may be a link (the user chose it); no folder below it may be, so a cloned
// repository's `.orvik -> /elsewhere` can never redirect what orvik writes.
// Errors: "refusing to use {path}: it is a symbolic link", or
// "opening {path}: {os error}" (ENOENT when a folder is missing and !create).
// A folder named `ignored_folder` that this call creates gets a `.gitignore`
// holding `*`, so what is kept there never lands in a commit; an existing one
// is left as it is. Empty: no folder is marked.
std::expected<util::UniqueFd, std::string> open_owned_dir(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative, bool create,
                                                              std::string_view ignored_folder = {});

// The first folder below `root` on the way to `relative` that is a symbolic
// link (shown as `root` / the parts up to it), which open_owned_dir would
// refuse; nullopt when none is, also when the way ends at a missing folder.
std::optional<std::filesystem::path> owned_dir_link(const std::filesystem::path& root,
                                                    const std::filesystem::path& relative);

// The folder `name` inside the open folder, opened without following a link;
// the errno when it cannot be (ENOENT, ELOOP or ENOTDIR for a link, ...).
std::expected<util::UniqueFd, int> open_subdir_at(int dir_fd, std::string_view name);

// Replaces `name` inside the open folder atomically: a fresh temp file
// (O_EXCL | O_NOFOLLOW) with `mode`, write, fsync, rename over `name`, fsync
// the folder. On failure the old file is untouched and the temp file removed.
std::expected<void, std::string> write_file_atomically_at(int dir_fd, std::string_view name, std::string_view bytes,
                                                          unsigned mode = 0644);

// Creates `name` with `bytes` only when no entry of that name exists: the same
// temp file, then link(2) onto the name, which fails with EEXIST instead of
// replacing. Returns false (no error) when the name was taken.
std::expected<bool, std::string> create_file_exclusively_at(int dir_fd, std::string_view name, std::string_view bytes,
                                                            unsigned mode = 0644);

// The bytes of the regular file `name` in the open folder, read without
// following a link and without blocking on a FIFO. nullopt when it does not
// exist; an error for a link, a non-regular file, or one over `limit` bytes.
std::expected<std::optional<std::string>, std::string> read_regular_file_at(int dir_fd, std::string_view name,
                                                                            std::uint64_t limit);

// The entry names of the open folder ("." and ".." left out), in the order the
// listing yields them; the folder's own descriptor is left where it was.
std::expected<std::vector<std::string>, std::string> list_dir_at(int dir_fd);

// What an entry of a folder is, not following a link.
enum class EntryKind { Directory, Regular, Link, Other };

struct DirEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;
};

// The one folder listing: every entry of the folder `fd` ("." and ".." left
// out) with its kind, read whole and the descriptor closed, so a walk holds
// no listing open while it goes deeper. The kind comes from the listing, or
// from fstatat without following where the file system does not say; an
// entry gone since it was listed is left out. Fails with the errno.
std::expected<std::vector<DirEntry>, int> read_dir_entries(util::UniqueFd fd);
// The same for an open folder that stays open and unmoved.
std::expected<std::vector<DirEntry>, int> read_dir_entries_at(int dir_fd);
// The same for a folder the caller opened to list once: read through `dir_fd`
// itself, whose offset the listing moves.
std::expected<std::vector<DirEntry>, int> read_fresh_dir_entries(int dir_fd);
// The listing itself, keeping nothing: `visit` gets each name with the
// listing's d_type (DT_UNKNOWN where the file system does not say) and
// returns 0 to go on or an errno to stop with, which is then the failure.
std::expected<void, int> visit_dir_entries_at(int dir_fd,
                                              const std::function<int(std::string_view name, unsigned char type)>& visit);
// The same for the folder at `dir`, a link to one followed: for folders the
// user or a plugin names, not those orvik owns.
std::expected<std::vector<DirEntry>, int> read_dir_entries(const std::filesystem::path& dir);

// The lock file `name` in the open folder (AT_FDCWD: a path), created with
// `mode` when missing, then flock'ed with `operation` (LOCK_EX or LOCK_SH),
// waiting for it. A link or a FIFO at the name is never followed or waited
// on. The failure says which step failed and its errno (EINVAL: no regular file).
struct LockFailure {
    bool opening = true;
    int error = 0;
};
std::expected<util::UniqueFd, LockFailure> lock_file_at(int dir_fd, const char* name, int operation, unsigned mode);
// The same, trying again for up to `wait` while another holder has the lock
// (EWOULDBLOCK once the wait ran out).
std::expected<util::UniqueFd, LockFailure> lock_file_within(int dir_fd, const char* name, int operation, unsigned mode,
                                                            std::chrono::milliseconds wait);

// The generation count a shared lock file holds (decimal digits and a line
// feed; 0 when empty), which each process's change bumps so the others know
// to read again; nullopt when it holds anything else or cannot be read.
std::optional<std::uint64_t> read_generation(int fd);
// Replaces the count; false when it could not be written whole.
bool write_generation(int fd, std::uint64_t generation);

}  // namespace orvik::util
