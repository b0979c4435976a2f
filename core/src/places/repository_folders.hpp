// Which folders the repository around a project controls: what orvik's own program lookups never take from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvik::places {

// The folders the repository around `project_root` controls, by real path: the
// root itself; the work tree holding it (the nearest `.git` entry upward, as
// sandbox::git_folders walks, no git asked); then, walking up from each work
// tree's parent, every enclosing work tree (a submodule's superproject, an
// outer repository). Every walk stops before a home, a shared temp folder
// (platform::shared_temp_folders, this process's TMPDIR) and `/`; a work tree
// that is or holds one of `homes` or the machine's people's homes is never one
// (a dotfiles repository at `~`). None for an empty root or `/`.
std::vector<std::string> repository_folders(const std::filesystem::path& project_root,
                                            const std::vector<std::string>& homes);

// repository_folders of the session's own project (platform::own_project_root)
// joined with those of `project_root` (a sub-agent's worktree, a child's folder).
std::vector<std::string> session_repository_folders(const std::filesystem::path& project_root,
                                                    const std::vector<std::string>& homes);

// From here on every program lookup of orvik's own (platform::find_program_outside,
// find_child_program) keeps the session_repository_folders of its root apart;
// `root`, when there is one, becomes the session's project.
void keep_repository_apart(const std::optional<std::filesystem::path>& root);

}  // namespace orvik::places
