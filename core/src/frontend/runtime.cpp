// build_frontend_runtime: every construction step for a working directory, in order.
#include "frontend/runtime.hpp"

#include <cassert>

#include <fmt/format.h>

#include "places/layout.hpp"
#include "frontend/memory_runtime.hpp"
#include "mcp/bridge.hpp"
#include "mcp/manager.hpp"
#include "plugins/agents.hpp"
#include "plugins/apply.hpp"
#include "plugins/registry.hpp"
#include "skills/registry.hpp"
#include "tasks/task_manager.hpp"
#include "subagents/subagent_tool.hpp"
#include "frontend/tool_registration.hpp"
#include "trace/trace.hpp"
#include "trust/git_review.hpp"
#include "util/atomic_file.hpp"
#include "places/owned_folders.hpp"
#include "util/owned_dir.hpp"
#include "util/utf8.hpp"

namespace orvik::frontend {
namespace {

constexpr std::string_view kTarget = "orvik_agent::frontend::runtime";

// The manager for the project's MCP server list: empty when the file is
// broken (a warning), and when the project is not trusted.
mcp::McpManagerPtr project_mcp_servers(const ProjectInventory& inventory, const trust::ProjectTrust& trust) {
    if (!inventory.mcp_servers) {
        trace::warn(kTarget, "failed to load MCP config",
                    {{"path", inventory.mcp_file().string()}, {"error", inventory.mcp_servers.error().display()}});
        return std::make_shared<mcp::McpManager>();
    }
    // The start-up gate has named the servers in its notice when it left the project untrusted.
    if (!trust.is_trusted()) return std::make_shared<mcp::McpManager>();
    return std::make_shared<mcp::McpManager>(*inventory.mcp_servers);
}

// The installed plugins with their states, or none: nothing installed, the
// folder unusable or behind a link, or an untrusted project (whose plugins never load).
// They are the inventory's: what the trust step saw is what its answer covers.
std::shared_ptr<plugin::PluginRegistry> project_plugins(const ProjectInventory& inventory,
                                                        const trust::ProjectTrust& trust) {
    const auto& base = inventory.base();
    // The base folder itself is the user's (it may not exist yet); below it nothing is created through a link.
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (auto installed = places::open_orvik_dir(base, places::installed_plugins_relative(), true); !installed) {
        trace::debug(kTarget, "failed to create plugin installed dir",
                     {{"path", (base / places::installed_plugins_relative()).string()}, {"error", installed.error()}});
    }
    if (!trust.is_trusted() || !inventory.plugins || util::owned_dir_link(base, places::project_plugins_relative()))
        return nullptr;
    if (inventory.plugins->entries().empty()) return nullptr;
    return inventory.plugins;
}

}  // namespace

void aim_at_reviewed_repository(prompt::GitStatusOptions& git, const std::optional<trust::ReviewedRepository>& reviewed) {
    if (reviewed && !reviewed->work_tree.empty()) {
        git.git_dir = reviewed->git_dir;
        git.work_tree = reviewed->work_tree;
    } else if (!git.env || !git.env->contains("GIT_DIR")) {
        git.run = false;
    }
}

prompt::GitStatusOptions project_git_status_options(const std::filesystem::path& root, const trust::ProjectTrust& trust,
                                                    std::map<std::string, std::string> env) {
    // Outside a repository git status only fails; spawning it would cost the first request its time.
    const bool repository = env.contains("GIT_DIR") || trust::may_be_git_repository(root);
    prompt::GitStatusOptions git{.run = trust.git_may_run() && repository, .env = std::move(env)};
    if (const auto guard = trust.git_guard()) git.guard = *guard;
    aim_at_reviewed_repository(git, trust.git_repository());
    return git;
}

Result<FrontendRuntime> build_frontend_runtime(const runtime::ConfigOverrides& overrides,
                                               const config::FileConfig& file,
                                               std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                               trust::ProjectTrustPtr project_trust, ProjectInventory inventory) {
    auto& started_git = inventory.git_status;
    // The project as start-up found it, and the base of `.orvik` and `.quillmote`.
    FrontendRuntime rt;
    rt.project_root = inventory.root;
    rt.state_root = inventory.state_root;
    const std::filesystem::path base = inventory.base();
    // A decision made for another project must not stand for this one.
    if (project_trust && !project_trust->holds_for(rt.project_root)) {
        return std::unexpected(AgentError::config(fmt::format("the trust decision for '{}' does not stand for '{}'",
                                                              project_trust->root().string(), base.string())));
    }
    // What writers killed mid-write left in the project and its .orvik folders.
    util::sweep_temp_files_once(base, false);
    util::sweep_temp_files_once(places::project_state_dir(base), true);

    // The configuration, with the trust decision made at start-up (none made: untrusted).
    rt.config = runtime::AgentConfig::from_settings(overrides, file, std::move(approval_handler));
    if (rt.project_root) rt.config.project_root = *rt.project_root;
    rt.config.project_trust =
        project_trust ? std::move(project_trust)
                      : std::make_shared<const trust::ProjectTrust>(rt.project_root.value_or(std::filesystem::path()), false);

    // Instructions and git status: git gets the session environment and,
    // in an untrusted project, the guard against the repository's own programs.
    // It runs while the rest is built; the first prompt's render collects it.
    if (rt.project_root) {
        auto git = project_git_status_options(*rt.project_root, *rt.config.project_trust, rt.config.env);
        // A run start-up began is used only when it is the one that would start here.
        if (started_git && started_git->root() == *rt.project_root && started_git->options() == git) {
            rt.project_context = std::make_shared<const prompt::PendingProjectContext>(std::move(*started_git));
        } else {
            started_git.reset();
            rt.project_context = std::make_shared<const prompt::PendingProjectContext>(
                prompt::start_loading_project_instructions(*rt.project_root, std::move(git)));
        }
    }
    started_git.reset();

    // Memory store.
    auto memory = open_memory_store(rt.state_root, std::move(inventory.memory));
    if (!memory) return std::unexpected(memory.error());
    rt.memory_store = std::move(*memory);
    if (rt.project_root && !rt.config.project_trust->is_trusted()) rt.memory_store->mark_supplied_by_project();

    // Task store on base/.orvik/tasks, shared by the configuration and the task tools.
    auto task_store = tasks::TaskManager::open(base);
    rt.config.task_manager = task_store;

    // Built-in tools, the task tools, then the memory tools.
    const bool use_powershell =
        file.agent && file.agent->default_shell && *file.agent->default_shell == config::DefaultShell::PowerShell;
    const auto browser_session_limit = file.agent ? file.agent->browser_session_limit : std::nullopt;
    if (auto registered = register_builtin_tools(rt.tools, use_powershell, rt.config.project_trust, browser_session_limit);
        !registered) {
        return std::unexpected(AgentError::config(registered.error()));
    }
    if (auto registered = register_task_tools(rt.tools, task_store); !registered) {
        return std::unexpected(AgentError::config(registered.error()));
    }

    if (auto registered = register_memory_tools(rt.tools, rt.memory_store); !registered) {
        return std::unexpected(AgentError::config(registered.error()));
    }

    // The relevant-memories reminder over the store.
    rt.config.memory_runtime =
        std::make_shared<const runtime::MemoryRuntime>(runtime::MemoryRuntime{memory_source(rt.memory_store), 5, 0.1});

    // The project's MCP servers (they run only in a trusted project) and plugins.
    auto mcp_manager = project_mcp_servers(inventory, *rt.config.project_trust);
    auto plugin_registry = project_plugins(inventory, *rt.config.project_trust);

    // Working copies of the hooks and the skill registry, which only plugins fill.
    auto hooks = std::make_shared<hooks::HookRegistry>(rt.config.hooks ? *rt.config.hooks : hooks::HookRegistry{});
    auto skills = std::make_shared<skills::SkillRegistry>();

    // The active plugins: tools, hooks, MCP servers, skills and prompt sections (kept for assemble_prompt).
    if (plugin_registry) {
        const plugin::PluginTargets targets{rt.tools, *hooks, *skills, *mcp_manager, *rt.plugin_sections};
        for (const auto& error : plugin::apply_plugins(*plugin_registry, targets)) {
            trace::warn(kTarget, "plugin apply error", {{"error", error.display()}});
        }
    }
    rt.config.plugin_registry = std::move(plugin_registry);

    // Hooks, skills and skill discovery.
    rt.config.hooks = std::move(hooks);
    rt.config.skill_registry = skills;
    rt.config.skill_discovery = std::make_shared<const runtime::SkillDiscovery>(runtime::SkillDiscovery{skills, 3});

    // MCP start-up, once and before the first turn: connect, then bridge tools.
    // Servers may take seconds to start: git's output is taken first, before a full pipe
    // can stall it past its time-out.
    if (!mcp_manager->server_names().empty()) (void)rt.project_context->get();
    mcp_manager->connect_all();
    mcp::register_mcp_tools(mcp_manager, rt.tools);
    rt.config.mcp_manager = std::move(mcp_manager);

    return rt;
}

Result<void> FrontendRuntime::register_subagents(std::shared_ptr<const provider::ModelProvider> provider) {
    // Last, so the tool's registry copy holds every other tool and never itself.
    subagents::register_subagent_tool(tools, std::move(provider), config, [this](subagents::AgentRegistry& agents) {
        std::vector<std::string> failures;
        for (const auto& error : plugin::register_plugin_agents(*config.plugin_registry, agents)) {
            failures.push_back(error.display());
        }
        return failures;
    });
    return {};
}

void FrontendRuntime::assemble_prompt() {
    // The plugin sections were read once, while the plugins were applied; they move in here.
    assert(plugin_sections && "the prompt is assembled once");
    auto assembly = prompt::builtin_prompt_sections(std::make_shared<const tool::ToolRegistry>(tools), config.cwd,
                                                    config.skill_registry, config.task_path, config.prompt_profile);
    prompt::project_context_sections(*assembly, project_context);
    assembly->append(std::move(*plugin_sections));
    plugin_sections.reset();
    if (config.mcp_manager) assembly->append(std::make_unique<mcp::McpSection>(config.mcp_manager));
    config.prompt_assembly = std::move(assembly);
}

std::string session_header_line(const std::optional<std::string>& label,
                                const std::optional<std::filesystem::path>& path,
                                const prompt::ProjectContext& context) {
    std::vector<std::string> parts = {"orvik"};
    if (path) {
        auto name = path->filename();
        if (name.empty() && path->has_relative_path()) name = path->parent_path().filename();
        const auto text = util::from_utf8_lossy(name.string());
        if (!text.empty() && text != ".." && text != "?") parts.push_back(text);
    }
    std::optional<std::string> last = label;
    if (!last && context.instructions) last = context.instructions->file_name;
    if (last && *last != "?") parts.push_back(*last);
    std::string line;
    for (const auto& part : parts) {
        if (!line.empty()) line += " \u00B7 ";
        line += part;
    }
    return line;
}

}  // namespace orvik::frontend
