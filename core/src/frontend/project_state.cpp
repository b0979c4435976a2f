// Choosing where a project's state is kept.
#include "frontend/project_state.hpp"

#include <fmt/format.h>

#include "diagnostics/failure_log.hpp"
#include "frontend/memory_runtime.hpp"
#include "util/owned_dir.hpp"

namespace orvik::frontend {

// Looks for a symbolic link on the way to the memory folder, then to the failure log's, and gives
// up the project root if either has one, so both kinds of state move together. The result has
// exactly one of `root` and `link` set.
ProjectState project_state(const std::filesystem::path& project_root) {
    // Each keeper's own folder, as it would open it.
    std::optional<std::filesystem::path> link;
    if (auto memory = memory_root_dir(project_root)) link = util::owned_dir_link(memory->base, memory->relative);
    // The second folder is examined only when the first had no link, so the memory's link is the
    // one reported.
    if (!link)
        if (auto diagnostics = diagnostics::diagnostics_dir(project_root))
            link = util::owned_dir_link(diagnostics->base, diagnostics->relative);
    if (link) return {std::nullopt, std::move(link)};
    return {project_root, std::nullopt};
}

std::string state_link_notice(const std::filesystem::path& link) {
    return fmt::format("Not following {}: it is a symbolic link; this project's state is kept in your own folders.",
                       link.string());
}

}  // namespace orvik::frontend
