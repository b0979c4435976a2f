// Where a working directory's project is: the root walk and the base directory of project state.
#pragma once

#include <filesystem>
#include <optional>

namespace orvik::frontend {

// The project of a working directory, as the frontend runtime finds it.
struct ProjectLocation {
    // Canonical; absent when the working directory cannot be canonicalised.
    std::optional<std::filesystem::path> root;
    // Where `.orvik` and `.quillmote` live: the root, else the working directory as given.
    std::filesystem::path base;
};

// Walks up from the canonical working directory to the nearest directory
// holding `.orvik.toml` or `.git` (checked in that order). The walk stops,
// without searching it, at `stop_dir` (the system's temporary directory); when
// nothing is found the working directory itself is the root.
ProjectLocation locate_project(const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& stop_dir);

// The canonical temporary directory, or nothing when it cannot be canonicalised.
std::optional<std::filesystem::path> temp_stop_dir();

}  // namespace orvik::frontend
