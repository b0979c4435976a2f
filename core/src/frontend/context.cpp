// The project root walk.
#include "frontend/context.hpp"

#include "platform/folders.hpp"

namespace orvik::frontend {
namespace {

// Finds the project root by walking up from the canonical working directory to the nearest one
// holding .orvik.toml or .git. If none is found, the start itself is the root.
bool has_entry(const std::filesystem::path& dir, const char* name) {
    std::error_code ec;
    // Any kind of entry counts, a dangling symlink included.
    return std::filesystem::symlink_status(dir / name, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::optional<std::filesystem::path> try_canonical(const std::filesystem::path& path) {
    std::error_code ec;
    auto result = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return result;
}

}  // namespace

std::optional<std::filesystem::path> temp_stop_dir() { return try_canonical(platform::temp_dir()); }

ProjectLocation locate_project(const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& stop_dir) {
    const auto start = try_canonical(cwd);
    if (!start) return {std::nullopt, cwd};
    for (auto dir = *start;; dir = dir.parent_path()) {
        // Compared before the markers are looked for, so a marker in the stop directory is
        // ignored. Paths are compared as written, so stop_dir must be canonical.
        if (stop_dir && dir == *stop_dir) break;
        if (has_entry(dir, ".orvik.toml") || has_entry(dir, ".git")) return ProjectLocation{dir, dir};
        // The filesystem root is its own parent; without this check the walk would not end.
        if (dir == dir.parent_path()) break;
    }
    auto root = try_canonical(*start);
    return ProjectLocation{root, root ? *root : cwd};
}

}  // namespace orvik::frontend
