// The registration groups that fill an agent's tool registry: built-in, task, memory and the per-turn Skill tool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/policy.hpp"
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

namespace orvik::frontend {

// Registers the built-in group with PowerShell or Bash as the shell tool
// (`browser_session_limit` unset: the browser's own cap). A schema that does
// not compile is a program fault; its text is returned so start-up can stop with it.
Result<void, std::string> register_builtin_tools(tool::ToolRegistry& registry, bool powershell,
                                                 trust::ProjectTrustPtr project_trust = {},
                                                 std::optional<std::uint64_t> browser_session_limit = {});
Result<void, std::string> register_task_tools(tool::ToolRegistry& registry,
                                              const std::shared_ptr<tasks::TaskManager>& tasks);
Result<void, std::string> register_memory_tools(tool::ToolRegistry& registry,
                                                const std::shared_ptr<memory::MemoryStore>& memory);
// Adds the Skill tool to a turn's copy of the registry.
Result<void, std::string> register_skill_tool(tool::ToolRegistry& registry,
                                              const std::shared_ptr<skills::SkillRegistry>& skills);

// Every tool the built-in, task, memory, Skill and subagent registrations can
// add (both shells), by name and aliases, without building one: what the
// untrusted-project check judges before any registry exists.
std::vector<config::ToolNames> builtin_tool_names();

}  // namespace orvik::frontend
