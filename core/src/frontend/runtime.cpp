// build_frontend_runtime: every construction step for a working directory, in order.
#include "frontend/runtime.hpp"

#include "config/loader.hpp"
#include "frontend/memory_runtime.hpp"
#include "frontend/project_state.hpp"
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
#include "util/owned_dir.hpp"
#include "util/utf8.hpp"

namespace orvik::frontend {
namespace {

constexpr std::string_view kTarget = "orvik_agent::frontend::runtime";

std::filesystem::path join(const std::filesystem::path& base, std::initializer_list<const char*> parts) {
    auto path = base;
    for (const char* part : parts) path /= part;
    return path;
}

// The manager for the project's MCP server list: empty when the file is
// missing or broken (a warning), and when the project is not trusted.
mcp::McpManagerPtr load_project_mcp_servers(const std::filesystem::path& path, const trust::ProjectTrust& trust) {
    auto loaded = mcp::load_mcp_config(path);
    if (!loaded) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            trace::warn(kTarget, "failed to load MCP config",
                        {{"path", path.string()}, {"error", loaded.error().display()}});
        }
        return std::make_shared<mcp::McpManager>();
    }
    // The start-up gate has named the servers in its notice when it left the project untrusted.
    if (!trust.is_trusted()) return std::make_shared<mcp::McpManager>();
    return std::move(*loaded);
}

// The installed plugins with their states, or none: nothing installed, the
// folder unusable or behind a link, or an untrusted project (whose plugins never load).
// `discovered`, start-up's registry, is used when it is of this folder.
std::shared_ptr<plugin::PluginRegistry> discover_project_plugins(const std::filesystem::path& base,
                                                                 const trust::ProjectTrust& trust,
                                                                 std::shared_ptr<plugin::PluginRegistry> discovered) {
    const auto plugins_dir = join(base, {".orvik", "plugins"});
    // The base folder itself is the user's (it may not exist yet); below it nothing is created through a link.
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (auto installed = util::open_owned_dir(base, ".orvik/plugins/installed", true); !installed) {
        trace::debug(kTarget, "failed to create plugin installed dir",
                     {{"path", (plugins_dir / "installed").string()}, {"error", installed.error()}});
    }
    if (!trust.is_trusted() || util::owned_dir_link(base, ".orvik/plugins")) return nullptr;
    // What the trust step saw is what its answer covers: the files are not read again.
    auto registry = discovered && discovered->plugins_dir() == plugins_dir ? std::move(discovered)
                                                                          : plugin::discover_plugins(plugins_dir);
    if (registry->entries().empty()) return nullptr;
    return registry;
}

}  // namespace

prompt::PromptAssemblyPtr assemble_prompt(const runtime::AgentConfig& config, const tool::ToolRegistry& tools,
                                          std::shared_ptr<const prompt::PendingProjectContext> context) {
    auto assembly = prompt::builtin_prompt_sections(std::make_shared<const tool::ToolRegistry>(tools), config.cwd,
                                                    config.skill_registry, config.task_path, config.prompt_profile);
    prompt::project_context_sections(*assembly, std::move(context));
    return assembly;
}

void aim_at_reviewed_repository(prompt::GitStatusOptions& git, const std::optional<trust::ReviewedRepository>& reviewed) {
    if (reviewed && !reviewed->work_tree.empty()) {
        git.git_dir = reviewed->git_dir;
        git.work_tree = reviewed->work_tree;
    } else if (!git.env || !git.env->contains("GIT_DIR")) {
        git.run = false;
    }
}

Result<FrontendRuntime> build_frontend_runtime(const runtime::ConfigOverrides& overrides,
                                               const config::FileConfig& file,
                                               std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                               trust::ProjectTrustPtr project_trust,
                                               StartedWork started) {
    auto& started_git = started.git_status;
    // The working directory.
    std::filesystem::path cwd;
    if (overrides.cwd) {
        cwd = *overrides.cwd;
    } else {
        std::error_code ec;
        cwd = std::filesystem::current_path(ec);
        if (ec) return std::unexpected(AgentError::config("reading the current directory: " + ec.message()));
    }

    // Project root, the same walk start-up's trust step made, and the base of `.orvik` and `.quillmote`.
    FrontendRuntime rt;
    if (auto root = config::find_project_root(cwd)) {
        rt.project_root = std::move(*root);
        rt.state_root = project_state(*rt.project_root).root;
    }
    const std::filesystem::path base = rt.project_root ? *rt.project_root : cwd;
    // What writers killed mid-write left in the project and its .orvik folders.
    util::sweep_temp_files_once(base, false);
    util::sweep_temp_files_once(base / ".orvik", true);

    // The configuration, with the trust decision made at start-up.
    rt.config = runtime::AgentConfig::from_settings(overrides, file, std::move(approval_handler));
    if (project_trust) rt.config.project_trust = std::move(project_trust);

    // Instructions and git status: git gets the session environment and,
    // in an untrusted project, the guard against the repository's own programs.
    // It runs while the rest is built; the first prompt's render collects it.
    if (rt.project_root) {
        const auto& trust = *rt.config.project_trust;
        // Outside a repository git status only fails; spawning it would cost the first request its time.
        const bool repository =
            rt.config.env.contains("GIT_DIR") || trust::may_be_git_repository(*rt.project_root);
        prompt::GitStatusOptions git{.run = trust.git_may_run() && repository, .env = rt.config.env};
        if (const auto guard = trust.git_guard()) git.guard = *guard;
        aim_at_reviewed_repository(git, trust.git_repository());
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
    auto memory = open_memory_store(rt.state_root, std::move(started.memory));
    if (!memory) return std::unexpected(memory.error());
    rt.memory_store = std::move(*memory);
    if (rt.project_root && !rt.config.project_trust->is_trusted()) rt.memory_store->mark_supplied_by_project();

    // Task store on base/.orvik/tasks, shared by the configuration and the task tools.
    auto task_store = tasks::TaskManager::open(base, ".orvik/tasks");
    rt.config.task_manager = task_store;

    // Built-in tools, the task tools, then the memory tools.
    const bool use_powershell =
        file.agent && file.agent->default_shell && *file.agent->default_shell == config::DefaultShell::PowerShell;
    if (auto registered = register_builtin_tools(rt.tools, use_powershell, rt.config.project_trust); !registered) {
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

    // MCP server list base/.quillmote/mcp.json (its servers run only in a trusted project).
    auto mcp_manager = load_project_mcp_servers(mcp::project_mcp_file(base), *rt.config.project_trust);

    // Plugins: the installed-plugins folder (never through a link), discovery and the state file.
    auto plugin_registry = discover_project_plugins(base, *rt.config.project_trust, std::move(started.plugins));

    // Working copies of the hooks and the skill registry, which only plugins fill.
    auto hooks = std::make_shared<hooks::HookRegistry>(rt.config.hooks ? *rt.config.hooks : hooks::HookRegistry{});
    auto skills = std::make_shared<skills::SkillRegistry>();

    // The first prompt assembly.
    auto assembly = assemble_prompt(rt.config, rt.tools, rt.project_context);

    // The active plugins: tools, hooks, MCP servers, skills and prompt sections.
    if (plugin_registry) {
        const plugin::PluginTargets targets{rt.tools, *hooks, *skills, *mcp_manager, *assembly};
        for (const auto& error : plugin::apply_plugins(*plugin_registry, targets)) {
            trace::warn(kTarget, "plugin apply error", {{"error", error.display()}});
        }
    }
    rt.config.plugin_registry = std::move(plugin_registry);

    // Hooks, skills and skill discovery.
    rt.config.hooks = std::move(hooks);
    rt.config.skill_registry = skills;
    rt.config.skill_discovery = std::make_shared<const runtime::SkillDiscovery>(runtime::SkillDiscovery{skills, 3});

    // MCP start-up, once and before the first turn: connect, bridge tools, then the `mcp` section.
    // Servers may take seconds to start: git's output is taken first, before a full pipe
    // can stall it past its time-out.
    if (!mcp_manager->server_names().empty()) (void)rt.project_context->get();
    mcp_manager->connect_all();
    mcp::register_mcp_tools(mcp_manager, rt.tools);
    assembly->append(std::make_unique<mcp::McpSection>(mcp_manager));
    rt.config.mcp_manager = std::move(mcp_manager);
    rt.config.prompt_assembly = std::move(assembly);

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

void FrontendRuntime::refresh_prompt_assembly() {
    auto assembly = assemble_prompt(config, tools, project_context);
    if (config.plugin_registry) plugin::plugin_prompt_sections(*config.plugin_registry, *assembly);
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
