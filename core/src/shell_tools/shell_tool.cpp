// Rebinding a registry's shell tools to another trust decision.
#include "shell_tools/shell_tool.hpp"

#include <string>
#include <vector>

namespace orvik::shell_tools {

void bind_shell_tools(tool::ToolRegistry& registry, const trust::ProjectTrustPtr& trust) {
    // A copy of the names: registering under an existing name keeps its place but touches the tables.
    const std::vector<std::string> names = registry.names();
    for (const auto& name : names) {
        auto found = registry.get(name);
        if (!found) continue;
        if (const auto* shell = dynamic_cast<const ShellTool*>(found->get()))
            (void)tool::register_tool(registry, shell->with_trust(trust));
    }
}

}  // namespace orvik::shell_tools
