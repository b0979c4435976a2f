// Sizing and removing a folder tree inside an open folder, never following a link.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace orvik::util {

// Removes the entry `name` of the open folder: a folder with everything in
// it, else the file or the link itself (a link's target is never touched).
// A missing entry is no failure; otherwise fails with the first errno.
std::expected<void, int> remove_tree_at(int dir_fd, std::string_view name);

// The bytes of the regular files below the open folder, links not followed.
// Entries that vanish while it counts are left out; fails with the errno of a
// folder that cannot be read.
std::expected<std::uint64_t, int> tree_bytes_at(int dir_fd);

}  // namespace orvik::util
