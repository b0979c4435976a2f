// The registration groups that fill an agent's tool registry: built-in, task, memory and the per-turn Skill tool.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tool/registry.hpp"
#include "trust/project_trust.hpp"

namespace orvik::tasks {
class TaskManager;
}
namespace orvik::memory {
class MemoryStore;
}
namespace orvik::skills {
class SkillRegistry;
}
namespace orvik::browser {
class BrowserManager;
}

namespace orvik::frontend {

// What the tools of one built-in group share; made afresh per registration,
// so two agents never share it.
struct BuiltinServices {
    // Shared by the ten session-based browser tools.
    std::shared_ptr<browser::BrowserManager> browser;
    // The project's trust record; the shell tools ask it before a git command runs.
    trust::ProjectTrustPtr project_trust{};
};

enum class Shell { Any, PowerShell, Bash };

// One tool kind of the built-in group. A row without a factory is a tool
// whose family is not built yet: it keeps its place and registers nothing.
struct BuiltinRow {
    std::string_view name;
    Shell shell = Shell::Any;
    tool::ToolPtr (*make)(BuiltinServices&) = nullptr;
};

template <class Handle>
struct GroupRow {
    std::string_view name;
    tool::ToolPtr (*make)(const std::shared_ptr<Handle>&) = nullptr;
};

// The tables, in registration order.
std::span<const BuiltinRow> builtin_tool_rows();
std::span<const GroupRow<tasks::TaskManager>> task_tool_rows();
std::span<const GroupRow<memory::MemoryStore>> memory_tool_rows();

// Registers the built-in group with PowerShell or Bash as the shell tool. A
// schema that does not compile is a program fault; its text is returned so
// start-up can stop with it.
Result<void, std::string> register_builtin_tools(tool::ToolRegistry& registry, bool powershell,
                                                 trust::ProjectTrustPtr project_trust = {});
Result<void, std::string> register_task_tools(tool::ToolRegistry& registry,
                                              const std::shared_ptr<tasks::TaskManager>& tasks);
Result<void, std::string> register_memory_tools(tool::ToolRegistry& registry,
                                                const std::shared_ptr<memory::MemoryStore>& memory);
// Adds the Skill tool to a turn's copy of the registry.
Result<void, std::string> register_skill_tool(tool::ToolRegistry& registry,
                                              const std::shared_ptr<skills::SkillRegistry>& skills);

}  // namespace orvik::frontend
