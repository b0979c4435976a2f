// Folder trees below an open folder, walked with O_NOFOLLOW one level at a time.
#include "util/tree_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "util/owned_dir.hpp"
#include "util/syscalls.hpp"

namespace orvik::util {

// Depth first: what is inside a folder goes before the folder, since AT_REMOVEDIR takes only an
// empty one. The first failure ends the walk, and what was removed by then stays removed. Every
// level keeps its own folder open while it recurses.
std::expected<void, int> remove_tree_at(int dir_fd, std::string_view name) {
    const std::string target(name);
    if (auto dir = open_subdir_at(dir_fd, target)) {
        auto entries = read_dir_entries_at(dir->get());
        if (!entries) return std::unexpected(entries.error());
        for (const auto& entry : *entries)
            if (auto removed = remove_tree_at(dir->get(), entry.name); !removed) return removed;
        if (sys::unlinkat(dir_fd, target.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(errno);
        return {};
    } else if (dir.error() != ENOTDIR && dir.error() != ELOOP && dir.error() != ENOENT) {
        // The three errors let through mean a plain file, a link or a missing name, all left to
        // the unlink below.
        return std::unexpected(dir.error());
    }
    if (sys::unlinkat(dir_fd, target.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
    return {};
}

// Adds up st_size, so a file with two hard links in the tree counts twice.
std::expected<std::uint64_t, int> tree_bytes_at(int dir_fd) {
    auto entries = read_dir_entries_at(dir_fd);
    if (!entries) return std::unexpected(entries.error());
    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        if (entry.kind == EntryKind::Directory) {
            auto sub = open_subdir_at(dir_fd, entry.name);
            if (!sub) {
                // The folder went away after the listing.
                if (sub.error() == ENOENT) continue;
                return std::unexpected(sub.error());
            }
            auto bytes = tree_bytes_at(sub->get());
            if (!bytes) return bytes;
            total += *bytes;
        } else if (entry.kind == EntryKind::Regular) {
            struct stat st {};
            // The type is tested again because the name may have been replaced since the listing;
            // a failed stat adds nothing.
            if (sys::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                total += std::uint64_t(st.st_size);
        }
    }
    return total;
}

}  // namespace orvik::util
