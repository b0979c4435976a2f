// Agent types: the definition record, the four built-in types and the name-sorted registry the subagent tool selects from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvik::subagents {

enum class ModelRole { Thinking, Execution, Recovery, Summarization, Inherit };
enum class AgentIsolation { None, Worktree };

// Where a definition came from: built in, or a plugin's agent file.
struct AgentSource {
    struct BuiltIn {
        bool operator==(const BuiltIn&) const = default;
    };
    struct Plugin {
        std::string plugin;
        std::string path;  // the file's path as display text
        bool operator==(const Plugin&) const = default;
    };
    std::variant<BuiltIn, Plugin> kind;

    static AgentSource builtin() { return {BuiltIn{}}; }
    static AgentSource plugin_file(std::string plugin, std::string path) {
        return {Plugin{std::move(plugin), std::move(path)}};
    }
    bool operator==(const AgentSource&) const = default;
};

// One agent type. `permission_mode`, `effort`, `background`, `isolation` and
// `model` are kept as written but steer nothing: children run on the
// parent's provider, and background runs and worktrees are chosen per call.
struct AgentDefinition {
    std::optional<std::uint64_t> max_iterations;
    std::string name;
    std::string description;
    std::string system_prompt;
    // Empty, or holding "*": every tool of the registry snapshot.
    std::vector<std::string> tools;
    std::vector<std::string> disallowed_tools;
    std::vector<std::string> skills;
    std::optional<std::string> initial_prompt;
    std::optional<std::string> permission_mode;
    std::optional<std::string> effort;
    AgentSource source = AgentSource::builtin();
    bool background = false;
    AgentIsolation isolation = AgentIsolation::None;
    ModelRole model = ModelRole::Inherit;

    bool operator==(const AgentDefinition&) const = default;
};

// A definition with empty lists, no optional fields, no background, no isolation and the inherited model.
AgentDefinition new_builtin_agent_definition(std::string name, std::string description, std::string system_prompt,
                                             AgentSource source = AgentSource::builtin());

// general-purpose, Explore, Plan, Verification.
std::vector<AgentDefinition> builtin_agent_definitions();

// The agent types by name, in ascending byte order (so "Explore" sorts before
// "general-purpose"); names compare exactly. Built once per subagent tool,
// then only read.
class AgentRegistry {
public:
    // Stores the definition under its name, replacing one already there.
    void insert(AgentDefinition definition);
    // The definition stored under exactly this name.
    const AgentDefinition* find(std::string_view name) const;
    // The names in registry order.
    std::vector<std::string> names() const;
    std::size_t size() const { return agents_.size(); }

private:
    std::map<std::string, AgentDefinition, std::less<>> agents_;
};

// A registry holding the four built-ins.
AgentRegistry builtin_agent_registry();

}  // namespace orvik::subagents
