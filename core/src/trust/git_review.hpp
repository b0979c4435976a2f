// A repository's own git configuration that names programs read-only git commands may run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trust/project_trust.hpp"

namespace orvik::trust {

// One key of the repository's configuration that names a program
// ("core.fsmonitor", "filter.lfs.clean", "pager.status", ...), with the file
// it was read from.
struct GitProgramKey {
    std::string key;  // section and name lower-cased, subsection as written
    std::filesystem::path file;
};

struct GitConfigReview {
    // The repository's local and worktree configuration files, and every file
    // they include; what a recorded trust covers.
    std::vector<std::filesystem::path> files;
    std::vector<GitProgramKey> keys;
    // Executable hooks in the repository's hooks folder (not `*.sample`).
    std::vector<std::filesystem::path> hooks;
    // "-c" overrides that neutralise every key and hook, plus --no-optional-locks.
    std::vector<std::string> guard_args;
    // False when a key cannot be overridden on the command line (its
    // subsection holds "="): git must not run at all in an untrusted project.
    bool guard_complete = true;
    // A partial clone (extensions.partialClone, or a remote.<name>.promisor):
    // reading a missing object makes git fetch it from the remote.
    bool partial_clone = false;

    // One subject listing the keys and hooks; nullopt when there are none.
    std::optional<TrustSubject> subject() const;
};

// Finds the repository that git would use from `start` (a `.git` folder or
// file, or a bare repository, walking up) and reads its configuration the way
// git does, following includes, without running git. Nothing found, nothing reported.
GitConfigReview review_git_config(const std::filesystem::path& start);

// True when git could find a repository from `start` (a `.git` folder or file, or a bare
// repository, there or above), so that running git there can do anything at all.
bool may_be_git_repository(const std::filesystem::path& start);

// True for a key (section and name lower-cased) that makes git run a program.
bool is_program_key(std::string_view section, std::string_view subsection, std::string_view name);

}  // namespace orvik::trust
