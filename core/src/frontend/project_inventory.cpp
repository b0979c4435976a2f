// Taking the project inventory: the walk to the root and one reading of each file the start needs.
#include "frontend/project_inventory.hpp"

#include "config/loader.hpp"
#include "frontend/memory_runtime.hpp"
#include "frontend/project_state.hpp"
#include "places/layout.hpp"
#include "places/repository_folders.hpp"
#include "plugins/registry.hpp"
#include "util/owned_dir.hpp"

namespace orvik::frontend {

std::filesystem::path ProjectInventory::mcp_file() const { return mcp::project_mcp_file(base()); }

std::expected<ProjectInventory, config::ConfigError> take_inventory(const std::filesystem::path& cwd,
                                                                    InventoryOptions options) {
    ProjectInventory inventory;
    inventory.cwd = cwd;
    const auto found_root = config::find_project_root(cwd);
    // orvik's own starts (git, bwrap) keep this project's repository apart wherever they run.
    places::keep_repository_apart(found_root ? std::optional(*found_root) : std::nullopt);
    if (auto root = found_root) {
        auto loaded = config::load_project_config(*root);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        inventory.config = std::move(*loaded);
        inventory.root = std::move(*root);
        auto state = project_state(*inventory.root);
        inventory.state_root = std::move(state.root);
        inventory.state_link = std::move(state.link);
        // Loading runs nothing and writes nothing in the project (begin() waits for the runtime).
        if (options.load_memory) inventory.memory = start_loading_memory(inventory.state_root);
    }
    const auto& base = inventory.base();
    // Plugins behind a link are never loaded, so they are not read either.
    if (!util::owned_dir_link(base, places::project_plugins_relative())) {
        inventory.plugins = plugin::discover_plugins(base / places::project_plugins_relative());
        // Their folders' listing starts first: git reads them while the review's own gits run.
        if (inventory.root && options.trust_env) inventory.plugin_coverage = plugin::start_plugin_coverage(*inventory.plugins);
    }
    if (inventory.root && options.trust_env) {
        inventory.git_review = trust::review_git_config(*inventory.root, *options.trust_env);
        inventory.git_watch =
            std::make_shared<trust::GitReviewWatch>(*inventory.root, *options.trust_env, *inventory.git_review);
        if (inventory.config && inventory.config->env) {
            auto env = *options.trust_env;
            if (const auto scopes = trust::project_git_scopes(*inventory.config->env, env); scopes.any())
                inventory.git_env_review = trust::review_git_config(*inventory.root, env, scopes);
        }
    }
    inventory.mcp_servers = mcp::read_mcp_config(inventory.mcp_file());
    return inventory;
}

}  // namespace orvik::frontend
