// The registration tables. Adding a tool family is one line: give its rows a factory.
#include "frontend/tool_registration.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>

#include "browser/find_url.hpp"
#include "browser/launch.hpp"
#include "browser/input_tools.hpp"
#include "browser/lifecycle_tools.hpp"
#include "browser/manager.hpp"
#include "browser/page_tools.hpp"
#include "config/file_config.hpp"
#include "shell_tools/bash_tool.hpp"
#include "shell_tools/powershell_tool.hpp"
#include "tool/guidance.hpp"
#include "tools/code_index.hpp"
#include "tools/file_edit.hpp"
#include "tools/file_read.hpp"
#include "tools/file_write.hpp"
#include "tools/glob.hpp"
#include "tools/grep.hpp"
#include "tools/memory.hpp"
#include "tools/tasks.hpp"
#include "web/web_fetch.hpp"
#include "web/web_search.hpp"

namespace orvik::frontend {

namespace {

// What the tools of one built-in group share; made afresh per registration,
// so two agents never share it.
struct BuiltinServices {
    // Shared by the ten session-based browser tools.
    std::shared_ptr<browser::BrowserManager> browser;
    // The project's trust record; the shell tools ask it before a git command runs.
    trust::ProjectTrustPtr project_trust{};
};

// Which choice of shell a row belongs to. Any rows are registered for both choices; the other two
// values let register_builtin_tools leave out the shell tool that was not chosen.
enum class Shell { Any, PowerShell, Bash };

// One tool kind of the built-in group. A row without a factory is a tool
// whose family is not built yet: it keeps its place and registers nothing.
struct BuiltinRow {
    // Read only by builtin_tool_names. Registration hands over just the built tool, which brings
    // its own name, so this text must equal the one in the tool's definition or the list and the
    // registry part ways.
    std::string_view name;
    Shell shell = Shell::Any;
    // A plain function pointer, so that the table can be constexpr; whatever a tool needs must
    // therefore come through the BuiltinServices argument.
    tool::ToolPtr (*make)(BuiltinServices&) = nullptr;
};

// The counterpart of BuiltinRow for a group whose tools all take the same single handle; the
// handle type is a parameter so that register_group can serve every such group.
template <class Handle>
struct GroupRow {
    std::string_view name;
    tool::ToolPtr (*make)(const std::shared_ptr<Handle>&) = nullptr;
};

// For tools that need nothing from the group: the services argument is there only to fit
// BuiltinRow's factory type.
template <class T>
tool::ToolPtr make(BuiltinServices&) {
    return std::make_shared<T>();
}

template <class T>
tool::ToolPtr make_browser(BuiltinServices& services) {
    // The services object is a local of register_builtin_tools, so after that call the manager
    // lives on only through the pointers the tools keep.
    return std::make_shared<T>(services.browser);
}

// The action is a template argument rather than a function argument, so click, type and select
// each get their own plain function pointer while sharing one tool class. A reference argument of
// this kind must name an object with static storage.
template <const browser::InputAction& Action>
tool::ToolPtr make_browser_input(BuiltinServices& services) {
    return std::make_shared<browser::BrowserInputTool>(services.browser, Action);
}

template <class T>
tool::ToolPtr make_shell(BuiltinServices& services) {
    // The trust pointer may be null, as register_builtin_tools has an empty default for it, and it
    // is passed on unchanged.
    return std::make_shared<T>(services.project_trust);
}

// Row order is registration order, and the tests compare it name by name. Both shell rows stand
// first, so whichever is kept leads the registry.
constexpr BuiltinRow kBuiltinRows[] = {
    {"PowerShell", Shell::PowerShell, make_shell<shell_tools::PowerShellTool>},
    {"Bash", Shell::Bash, make_shell<shell_tools::BashTool>},
    {"Read", Shell::Any, make<tools::FileReadTool>},
    {"Write", Shell::Any, make<tools::FileWriteTool>},
    {"Edit", Shell::Any, make<tools::FileEditTool>},
    {"Glob", Shell::Any, make<tools::GlobTool>},
    {"Grep", Shell::Any, make<tools::GrepTool>},
    {"CodeSearch", Shell::Any, make<tools::CodeSearchTool>},
    {"CodeContext", Shell::Any, make<tools::CodeContextTool>},
    {"CodeIndexRefresh", Shell::Any, make<tools::CodeIndexRefreshTool>},
    {"WebFetch", Shell::Any, make<web::WebFetchTool>},
    {"WebSearch", Shell::Any, make<web::WebSearchTool>},
    // The ten browser tools share one browser manager of BuiltinServices.
    {"BrowserStart", Shell::Any, make_browser<browser::BrowserStartTool>},
    {"BrowserNavigate", Shell::Any, make_browser<browser::BrowserNavigateTool>},
    {"BrowserState", Shell::Any, make_browser<browser::BrowserStateTool>},
    {"BrowserClick", Shell::Any, make_browser_input<browser::kClickAction>},
    {"BrowserType", Shell::Any, make_browser_input<browser::kTypeAction>},
    {"BrowserSelect", Shell::Any, make_browser_input<browser::kSelectAction>},
    {"BrowserScroll", Shell::Any, make_browser<browser::BrowserScrollTool>},
    {"BrowserBack", Shell::Any, make_browser<browser::BrowserBackTool>},
    {"BrowserScreenshot", Shell::Any, make_browser<browser::BrowserScreenshotTool>},
    {"BrowserClose", Shell::Any, make_browser<browser::BrowserCloseTool>},
    {"BrowserFindUrl", Shell::Any, make<browser::BrowserFindUrlTool>},
};

// T comes first because it must be named in the table, while Handle is deduced from the function
// pointer type of the row it initialises.
template <class T, class Handle>
tool::ToolPtr make_with(const std::shared_ptr<Handle>& handle) {
    return std::make_shared<T>(handle);
}

constexpr GroupRow<tasks::TaskManager> kTaskRows[] = {
    {"TaskCreate", make_with<tools::TaskCreateTool>},
    {"TaskGet", make_with<tools::TaskGetTool>},
    {"TaskList", make_with<tools::TaskListTool>},
    {"TaskUpdate", make_with<tools::TaskUpdateTool>},
    {"task_output", make_with<tools::TaskOutputTool>},
    {"task_stop", make_with<tools::TaskStopTool>},
};

template <class T>
tool::ToolPtr make_memory(const std::shared_ptr<memory::MemoryStore>& store) {
    return std::make_shared<T>(store);
}

constexpr GroupRow<memory::MemoryStore> kMemoryRows[] = {
    {"MemoryRead", make_memory<tools::MemoryReadTool>},
    {"MemoryWrite", make_memory<tools::MemoryWriteTool>},
    {"MemoryGrep", make_memory<tools::MemoryGrepTool>},
    {"MemoryEdit", make_memory<tools::MemoryEditTool>},
    {"MemoryStatus", make_memory<tools::MemoryStatusTool>},
    {"MemoryMaintenance", make_memory<tools::MemoryMaintenanceTool>},
};

constexpr GroupRow<skills::SkillRegistry> kSkillRow{"Skill"};

// Adds the rows in order and stops at the first failure, returning register_tool's text unchanged.
// Tools added before the failure stay in the registry, so a caller that gets an error holds a
// partly filled one. The handle is not checked here: a null one reaches the factories as it is.
template <class Handle>
Result<void, std::string> register_group(tool::ToolRegistry& registry, std::span<const GroupRow<Handle>> rows,
                                         const std::shared_ptr<Handle>& handle) {
    for (const auto& row : rows) {
        if (!row.make) continue;
        if (auto added = tool::register_tool(registry, row.make(handle)); !added) return added;
    }
    return {};
}

}  // namespace

Result<void, std::string> register_builtin_tools(tool::ToolRegistry& registry, bool powershell,
                                                 trust::ProjectTrustPtr project_trust,
                                                 std::optional<std::uint64_t> browser_session_limit) {
    // The configuration and the browser each define this default; the build stops if they differ,
    // so leaving the limit unset means the same number on both sides.
    static_assert(config::kDefaultBrowserSessionLimit == browser::kDefaultSessionLimit);
    browser::LaunchLimits limits;
    // The cap is applied in 64 bits, before the conversion to size_t, so a huge value cannot wrap
    // where size_t is narrower: 5000 becomes 1024, while 8 stays 8. There is no lower bound, so 0
    // is passed on as 0.
    if (browser_session_limit) limits.max_sessions = std::size_t(std::min<std::uint64_t>(*browser_session_limit, 1024));
    // Must come before the next statement, which moves project_trust away. Without a trust record
    // the flag is false, the same as for an untrusted project.
    limits.adopt_unrecorded_profiles = project_trust && project_trust->is_trusted();
    // One manager is made per call, so the browser tools of one registry share sessions with each
    // other and not with those of another registry.
    BuiltinServices services{std::make_shared<browser::BrowserManager>(limits), std::move(project_trust)};
    const Shell shell = powershell ? Shell::PowerShell : Shell::Bash;
    for (const auto& row : kBuiltinRows) {
        // With powershell false, shell is Bash: the PowerShell row is skipped, the Bash row
        // matches and the Any rows pass whatever the choice.
        if (!row.make || (row.shell != Shell::Any && row.shell != shell)) continue;
        if (auto added = tool::register_tool(registry, row.make(services)); !added) return added;
    }
    return {};
}

Result<void, std::string> register_task_tools(tool::ToolRegistry& registry,
                                              const std::shared_ptr<tasks::TaskManager>& tasks) {
    // The handle type is spelled out because an array does not deduce the element type of a span
    // parameter.
    return register_group<tasks::TaskManager>(registry, kTaskRows, tasks);
}

Result<void, std::string> register_memory_tools(tool::ToolRegistry& registry,
                                                const std::shared_ptr<memory::MemoryStore>& memory) {
    return register_group<memory::MemoryStore>(registry, kMemoryRows, memory);
}

Result<void, std::string> register_skill_tool(tool::ToolRegistry& registry,
                                              const std::shared_ptr<skills::SkillRegistry>& skills) {
    return register_group<skills::SkillRegistry>(registry, std::span(&kSkillRow, 1), skills);
}

// Walks the same tables registration uses, so a new row is listed without further work here. It
// looks at neither the shell nor the factory of a row, which is why both shells appear.
std::vector<config::ToolNames> builtin_tool_names() {
    std::vector<config::ToolNames> out;
    // The aliases are looked up by name, since no tool exists yet to be asked; a tool must
    // therefore report the same aliases for its name as this lookup does.
    auto add = [&](std::string_view name) { out.push_back({name, tool::builtin_aliases(name)}); };
    for (const auto& row : kBuiltinRows) add(row.name);
    for (const auto& row : kTaskRows) add(row.name);
    for (const auto& row : kMemoryRows) add(row.name);
    add(kSkillRow.name);
    // No table here has a row for this tool, so its name is written out by hand and must be kept
    // equal to the one it is registered under.
    add("subagent");
    return out;
}

}  // namespace orvik::frontend
