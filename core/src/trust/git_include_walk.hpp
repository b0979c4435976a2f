// Walking the files git's configuration includes before any git that follows them runs.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/guard.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace orvik::trust {

using FileListing = std::expected<platform::CapturedOutput, platform::ProcessError>;

// A configuration file git reads first, not through an include.
struct ConfigRoot {
    std::filesystem::path file;
    // The person's own file or the machine's, not the repository's: what it names
    // stops the review only where git would wait on it.
    bool person = false;
};

struct IncludeWalk {
    // Why a git that follows includes would wait or read what is no file; empty when none would.
    std::vector<std::string> refused;
    // The paths those reasons name, and every file the walk listed: what a change of asks again.
    std::vector<std::filesystem::path> blocked, listed;
    // Each file listed on its own (includes not followed), by the path it was listed as.
    std::map<std::filesystem::path, FileListing> listings;
};

// Lists each root and each file its includes name (whatever their condition, relative to the
// including file, `~/` from HOME, as deep as git follows them), each on its own with a git
// that reads no other configuration and no repository, and checks each include's target
// before it is listed: a missing one is passed over as git does, a regular file is listed,
// anything else a repository file names is refused, as is what would make git wait (a fifo,
// a device) in the person's files. A file that holds no "include" is not listed. The
// machine's file git was built to read is not walked: its path is git's to know, and
// asking costs every start a git; a fifo it includes makes every git wait, and the review
// fails closed at its time-out.
IncludeWalk walk_includes(const std::vector<ConfigRoot>& roots, const platform::EnvMap& env,
                          const git::GitGuard* guard);

// The linked worktrees' own `config.worktree` files, and the main worktree's.
std::vector<std::filesystem::path> worktree_config_files(const std::filesystem::path& common,
                                                         const std::filesystem::path& git_dir);
// The repository's own files of a git folder: its common folder's `config` (GIT_COMMON_DIR's,
// relative to `root`, where set) and every `config.worktree`.
std::vector<std::filesystem::path> scope_config_files(const std::filesystem::path& root,
                                                      const std::filesystem::path& git_dir, const platform::EnvMap& env);
// The git folder GIT_DIR names, relative to `root`.
std::optional<std::filesystem::path> named_git_dir(const std::filesystem::path& root, const platform::EnvMap& env);

// The person's own configuration files git reads with `env`: GIT_CONFIG_GLOBAL, else the XDG
// file and `~/.gitconfig`; GIT_CONFIG_SYSTEM as well unless GIT_CONFIG_NOSYSTEM is set.
std::vector<std::filesystem::path> person_config_files(const platform::EnvMap& env);

// A configuration file's path as git opens it: the system resolves `<link>/..` through
// the link, so a path with a ".." is resolved on disk (where it exists); any other is
// only made lexically normal.
std::filesystem::path opened_path(const std::filesystem::path& path);

}  // namespace orvik::trust
