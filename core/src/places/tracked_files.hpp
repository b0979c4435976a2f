// The files a repository ships in its `.orvik` (plugins, skills, agents) that stay in view although
// the rest of `.orvik` is hidden: regular files git's index tracks there, kept by the index's stamp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::places {

// The folders of `.orvik` whose tracked files stay visible.
inline constexpr std::string_view kTrackedStateFolders[] = {"plugins", "skills", "agents"};

// What one work tree's index tracks below a `.orvik/{plugins,skills,agents}`: paths relative to
// the work tree, sorted, its regular files and apart from them its links (never a gitlink). Read
// without a git process; one reading per index version is shared by every caller.
class TrackedFiles {
public:
    // The tracked state files of the work tree at `work_tree` (real, normalised); empty when
    // it has no readable index.
    static std::shared_ptr<const TrackedFiles> of(const std::string& work_tree);

    const std::string& work_tree() const { return work_tree_; }
    const std::vector<std::string>& files() const { return files_; }
    bool tracks(std::string_view relative) const;
    bool tracks_link(std::string_view relative) const;
    // Some tracked file or link lies below the folder `relative`.
    bool holds_tracked(std::string_view relative) const;

    TrackedFiles(std::string work_tree, std::vector<std::string> files, std::vector<std::string> links)
        : work_tree_(std::move(work_tree)), files_(std::move(files)), links_(std::move(links)) {}

private:
    std::string work_tree_;
    std::vector<std::string> files_;
    std::vector<std::string> links_;
};

// The relative path `relative` (from a work tree) names a file below `.orvik/<folder>/` for
// one of kTrackedStateFolders, with `.orvik` only as its first component.
bool is_state_file_name(std::string_view relative);

// `path` (absolute, normalised) is a regular file git tracks in a `.orvik`'s plugins, skills
// or agents, lying where the index says (its real path is the work tree's real path and the
// tracked name, so no link on the way leads elsewhere). The work tree is the nearest folder
// above the `.orvik` holding a `.git`. A folder of plugins, skills or agents that holds such
// files counts too, so that a walk there finds them.
bool is_tracked_state_file(std::string_view path);

// Whether git's index tracks anything at or below `folder` (absolute, normalised), in the
// work tree nearest above it (its nearest folder holding a `.git`): a folder a repository
// ships. Read from the index, with no git process; false without a readable index.
bool holds_tracked_files(std::string_view folder);
// The same answer for any path, telling an unreadable index apart: false outside a work tree,
// nullopt when the work tree's index cannot be read (each caller decides what that means).
std::optional<bool> index_holds(std::string_view path);

// The work tree (real path) whose `.orvik` holds `path`'s `.orvik` component, when it has a `.git`.
std::optional<std::string> state_work_tree(std::string_view path);

}  // namespace orvik::places
