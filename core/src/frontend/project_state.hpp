// Where a project's own state (memories, the failure log) is kept: in its `.orvik`, or in the per-user folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvik::frontend {

// The root whose `.orvik` keeps the state, or none: the state goes to the
// per-user folders, as for a start without a project. None when the way to
// a state folder (`.orvik` itself included) is a symbolic link, which orvik
// never follows; `link` then names it.
struct ProjectState {
    std::optional<std::filesystem::path> root;
    std::optional<std::filesystem::path> link;
};

ProjectState project_state(const std::filesystem::path& project_root);

// The line start-up prints for a refused link.
std::string state_link_notice(const std::filesystem::path& link);

}  // namespace orvik::frontend
