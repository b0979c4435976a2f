// build_frontend_runtime: every construction step for a working directory, in order.
#include "frontend/runtime.hpp"

#include "builtin_tools/registration.hpp"
#include "frontend/context.hpp"
#include "tasks/task_manager.hpp"
#include "trace/trace.hpp"
#include "util/owned_dir.hpp"
#include "util/utf8.hpp"

namespace orvik::frontend {
namespace {

constexpr std::string_view kTarget = "orvik_agent::frontend::runtime";

// The skill registry before any skill source exists: lists and recommends nothing.
class EmptySkillRegistry final : public runtime::SkillSource {
public:
    std::vector<prompt::SkillSummary> skill_summaries() const override { return {}; }
    std::vector<prompt::SkillSummary> recommend(std::string_view, std::size_t) const override { return {}; }
};

}  // namespace

prompt::PromptAssemblyPtr assemble_prompt(const runtime::AgentConfig& config, const tool::ToolRegistry& tools,
                                          const prompt::ProjectContext& context) {
    auto assembly = prompt::builtin_prompt_sections(std::make_shared<const tool::ToolRegistry>(tools), config.cwd,
                                                    config.skill_registry, config.task_path, config.prompt_profile);
    prompt::project_context_sections(*assembly, context);
    return assembly;
}

Result<FrontendRuntime> build_frontend_runtime(const runtime::ConfigOverrides& overrides,
                                               const config::FileConfig& file,
                                               std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                               trust::ProjectTrustPtr project_trust) {
    // 1. The working directory.
    std::filesystem::path cwd;
    if (overrides.cwd) {
        cwd = *overrides.cwd;
    } else {
        std::error_code ec;
        cwd = std::filesystem::current_path(ec);
        if (ec) return std::unexpected(AgentError::config("reading the current directory: " + ec.message()));
    }

    // 2-3. Project root (the walk stops at the temporary directory) and base directory.
    FrontendRuntime rt;
    const auto location = locate_project(cwd, temp_stop_dir());
    rt.project_root = location.root;
    const auto& base = location.base;

    // 6. Memory store: opened here once the memory subsystem exists.

    // 7. The configuration, with the trust decision made at start-up.
    rt.config = runtime::AgentConfig::from_settings(overrides, file, std::move(approval_handler));
    if (project_trust) rt.config.project_trust = std::move(project_trust);

    // 4-5. Instructions and git status: git gets the session environment and,
    // in an untrusted project, the guard against the repository's own programs.
    if (rt.project_root) {
        const auto& trust = *rt.config.project_trust;
        prompt::GitStatusOptions git{.run = trust.git_may_run(), .env = rt.config.env};
        if (trust.git_needs_guard()) git.guard_args = trust.git_guard_args();
        rt.project_context = prompt::load_project_instructions(*rt.project_root, git);
    }

    // 8. Task store on base/.orvik/tasks, shared by the configuration and the task tools.
    auto task_store = tasks::TaskManager::open(base, ".orvik/tasks");
    rt.config.task_manager = task_store;

    // 9. Built-in tools, the task tools, then the memory tools once their store exists.
    const bool use_powershell =
        file.agent && file.agent->default_shell && *file.agent->default_shell == config::DefaultShell::PowerShell;
    if (auto registered = builtin_tools::register_builtin_tools(rt.tools, use_powershell); !registered) {
        return std::unexpected(AgentError::config(registered.error()));
    }
    if (auto registered = builtin_tools::register_task_tools(rt.tools, task_store); !registered) {
        return std::unexpected(AgentError::config(registered.error()));
    }

    // 10. memory_runtime: {memory store, 5, 0.1} once the store exists.
    // 11. MCP server list base/.quillmote/mcp.json: loaded here once the MCP manager exists.

    // 12. Plugins: the installed-plugins folder, then discovery once the plugin registry exists.
    // The base itself is the user's choice and may be missing; below it, folders
    // are opened link by link so a linked `.orvik` never sends them elsewhere.
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (auto installed = util::open_owned_dir(base, std::filesystem::path(".orvik") / "plugins" / "installed", true);
        !installed) {
        trace::debug(kTarget, "failed to create plugin installed dir", {{"error", installed.error()}});
    }

    // 13. Working copies of the hooks and the skill registry.
    auto hooks = std::make_shared<hooks::HookRegistry>(rt.config.hooks ? *rt.config.hooks : hooks::HookRegistry{});
    std::shared_ptr<const runtime::SkillSource> skills =
        rt.config.skill_registry ? rt.config.skill_registry : std::make_shared<const EmptySkillRegistry>();

    // 14. The first prompt assembly.
    auto assembly = assemble_prompt(rt.config, rt.tools, rt.project_context);

    // 15. apply_plugins over the registry, hooks, skills, MCP manager and assembly, once plugins exist.

    // 16. Hooks, skills and skill discovery.
    rt.config.hooks = std::move(hooks);
    rt.config.skill_registry = skills;
    rt.config.skill_discovery = std::make_shared<const runtime::SkillDiscovery>(runtime::SkillDiscovery{skills, 3});

    // 17. MCP connection and its prompt section, once the MCP manager exists; then the assembly.
    rt.config.prompt_assembly = std::move(assembly);

    // 18.
    return rt;
}

Result<void> FrontendRuntime::register_subagents(std::shared_ptr<const provider::ModelProvider> provider) {
    // The `subagent` tool registers here with `provider` once sub-agents exist.
    (void)provider;
    return {};
}

void FrontendRuntime::refresh_prompt_assembly() {
    // Plugin prompt sections and the MCP section join at the end once those subsystems exist.
    config.prompt_assembly = assemble_prompt(config, tools, project_context);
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
