// Where a repository is: the upward walk to its top, `.git` files and `commondir`.
#pragma once

#include <filesystem>
#include <optional>

namespace orvik::git {

// How the upward walk looks for a repository.
struct TopSearch {
    // The walk ends before reaching this folder (nothing there or above counts).
    std::optional<std::filesystem::path> stop_before;
    // Another entry name that marks a top as `.git` does (configuration's `.orvik.toml`).
    const char* also_marker = nullptr;
    // A folder that looks like a bare repository (HEAD, objects/, refs/) is a top too.
    bool bare_counts = false;
};

// The nearest folder from `start` up (itself included) that holds a `.git`
// entry of any kind, a dangling link included, so whether a link's target
// exists never moves the top. The walk follows `start`'s lexical parents: the
// caller canonicalises first where it must.
std::optional<std::filesystem::path> find_repository_top(const std::filesystem::path& start,
                                                         const TopSearch& search = {});

// The folder a `.git` file names ("gitdir:" then a path, with or without a
// space), relative to the folder holding the file; nullopt when the file is
// not of that form or cannot be read.
std::optional<std::filesystem::path> read_gitdir_file(const std::filesystem::path& dot_git_file);

// The folder a git folder's `commondir` file names (relative to the git folder);
// nullopt without one.
std::optional<std::filesystem::path> read_commondir(const std::filesystem::path& git_dir);

// The git folder a `.git` entry (or a bare repository folder) stands for: a
// folder itself, a file's target; nullopt for anything else.
std::optional<std::filesystem::path> entry_git_dir(const std::filesystem::path& entry);

// `path` lexically normal, without a trailing separator.
std::filesystem::path normalized(const std::filesystem::path& path);

}  // namespace orvik::git
