// What the skills and mcp sections read of their subsystems, as narrow interfaces.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvik::prompt {

// The fields of one skill that the prompt shows.
struct SkillSummary {
    std::string name;
    std::string description;
    std::optional<std::string> when_to_use{};
};

// The skill registry as the skills section sees it: every skill, any order.
class SkillCatalog {
public:
    virtual ~SkillCatalog() = default;
    virtual std::vector<SkillSummary> skill_summaries() const = 0;
};

// One tool offered by an MCP server; "" where the server gave no name or description.
struct McpToolEntry {
    std::string server;
    std::string name;
    std::string description;
};

// The MCP manager as the mcp section sees it: every server's tools, servers in
// the manager's order and each server's tools in its tools/list order. May
// block on the manager's own lock; never fails.
class McpToolSource {
public:
    virtual ~McpToolSource() = default;
    virtual std::vector<McpToolEntry> list_tools() const = 0;
};

}  // namespace orvik::prompt
