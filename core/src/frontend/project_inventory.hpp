// What start-up finds of the project, once: read by the trust step, then taken over by the runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "config/config_error.hpp"
#include "config/file_config.hpp"
#include "mcp/manager.hpp"
#include "memory/store.hpp"
#include "platform/env.hpp"
#include "prompt/project_context.hpp"
#include "trust/git_review.hpp"
#include "trust/git_watch.hpp"
#include "trust/program_files.hpp"

namespace orvik::plugin {
class PluginRegistry;
}

namespace orvik::frontend {

// The project as one walk up from the working folder found it. Start-up takes
// it once; the trust prompt lists its subjects from it and the runtime loads
// from the same object, so neither walks or reads the project's files again.
struct ProjectInventory {
    // The folder orvik works in, and the project root found from it (canonical); none outside a project.
    std::filesystem::path cwd;
    std::optional<std::filesystem::path> root;
    // The root whose `.orvik` keeps the memories and the failure log (frontend::project_state);
    // none outside a project or when `state_link`, a link on the way there, was refused.
    std::optional<std::filesystem::path> state_root;
    std::optional<std::filesystem::path> state_link;
    // The project's `.orvik.toml` as read; none without a root or a file.
    std::optional<config::FileConfig> config;
    // The MCP server list of `base()`, or why it could not be read (a missing file lists none).
    Result<mcp::ServerConfigs> mcp_servers = mcp::ServerConfigs{};
    // The plugins of `base()`; null when their folder is behind a link (never read).
    std::shared_ptr<plugin::PluginRegistry> plugins;
    // For the trust step: the listing of the active plugins' folders, begun with the reading
    // (taken when the subjects are made), and git's configuration as git reports it, with the
    // watch that keeps an untrusted project's answers current (the mid-session re-review).
    std::optional<trust::ComponentFiles> plugin_coverage;
    std::optional<trust::GitConfigReview> git_review;
    std::shared_ptr<trust::GitReviewWatch> git_watch;
    // Where the project's [env] names git's global or system file: the review with that
    // [env], whose subjects the trust prompt lists and the record covers in place of git_review's.
    std::optional<trust::GitConfigReview> git_env_review;
    // `git status`, started early where nothing can change or delay it (decide_startup).
    std::optional<prompt::StartedGitStatus> git_status;
    // The project's memory, loading.
    memory::MemoryStorePtr memory;

    // The folder `.orvik` and the MCP list lie in: the root, else the working folder.
    const std::filesystem::path& base() const { return root ? *root : cwd; }
    // `base()`/.quillmote/mcp.json.
    std::filesystem::path mcp_file() const;
};

struct InventoryOptions {
    // Start loading the project's memory: a runtime will take the inventory.
    bool load_memory = false;
    // For the trust step, in a project: the plugins' folders are listed, and git's
    // configuration is reviewed in this environment (the one start-up's git gets).
    std::optional<platform::EnvMap> trust_env;
};

// Walks up from `cwd` to the project root and reads what lies there: the
// configuration file, the MCP list and the plugins. Fails only when the
// configuration file cannot be read or parsed.
std::expected<ProjectInventory, config::ConfigError> take_inventory(const std::filesystem::path& cwd,
                                                                    InventoryOptions options = {});

}  // namespace orvik::frontend
