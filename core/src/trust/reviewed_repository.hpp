// The repository the trust review read, and whether git started in a folder would use that one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvik::trust {

// What the review settled for the project's repository, as real paths. Held
// by the trust decision, so an untrusted project's git runs on this one alone.
struct ReviewedRepository {
    std::filesystem::path git_dir;
    std::filesystem::path common_dir;
    std::filesystem::path work_tree;  // empty for a bare repository
    // The submodules' git folders whose configuration the review read.
    std::vector<std::filesystem::path> submodules;
    // False when a gitlink of the index leads into a checkout none of those stand for
    // (an embedded repository), or the index could not be read.
    bool all_submodules_reviewed = true;
    // False when a gitlink of the index has no path in `.gitmodules` (or the index
    // could not be read): what `git describe --dirty` enters, whatever overrides say.
    bool all_gitlinks_named = true;
    // The index could not be read (the two above are false then).
    bool index_unread = false;
    bool operator==(const ReviewedRepository&) const = default;
};

// Why git started in `cwd` would not use `reviewed` ("another repository: <path>",
// or a `.git` that leads into a place the sandbox hides); nullopt when it would
// use the reviewed git folder, a linked worktree of its common folder that has no
// `config.worktree` of its own, a reviewed submodule, or no repository at all.
// Decided from the files; no process runs. The answer is kept per working
// folder while the stamps of what the search read (the folders it walked, the
// `.git` entry, the git folder and its `commondir`) stay the same and no
// change was allowed in the project (git::note_project_changed).
std::optional<std::string> other_repository_reason(const std::optional<ReviewedRepository>& reviewed,
                                                   const std::filesystem::path& cwd);

}  // namespace orvik::trust
