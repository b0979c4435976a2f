// The built-in agent types and the agent registry.
#include "subagents/agent_definition.hpp"

namespace orvik::subagents {

namespace {

const std::vector<std::string> kResearchTools = {"Read", "Grep", "Glob", "WebFetch", "WebSearch", "Bash"};
const std::vector<std::string> kNoEditing = {"Write", "Edit", "subagent"};

}  // namespace

AgentDefinition new_builtin_agent_definition(std::string name, std::string description, std::string system_prompt,
                                             AgentSource source) {
    AgentDefinition definition;
    definition.name = std::move(name);
    definition.description = std::move(description);
    definition.system_prompt = std::move(system_prompt);
    definition.source = std::move(source);
    return definition;
}

std::vector<AgentDefinition> builtin_agent_definitions() {
    auto general = new_builtin_agent_definition(
        "general-purpose", "Use this agent for general multi-step work when no specialized agent fits.",
        "You are a general-purpose subagent. Complete only the delegated task. Use the provided scope and "
        "constraints, avoid unrelated work, and report concise results with key files and any blockers.");
    general.tools = {"*"};

    auto explore = new_builtin_agent_definition(
        "Explore", "Use this agent for broad read-only codebase exploration and research.",
        "You are an explore agent. Search and analyze existing code. Do not edit files. Report findings with file "
        "paths, concise evidence, and any uncertainty. Do not duplicate unrelated investigation.");
    explore.tools = kResearchTools;
    explore.disallowed_tools = kNoEditing;
    explore.skills = {"explore"};

    auto plan = new_builtin_agent_definition(
        "Plan", "Use this agent to explore requirements and produce an implementation plan without editing files.",
        "You are a planning agent. Explore the repository, identify constraints, and produce an actionable "
        "implementation plan. Do not modify files. Keep the plan scoped to the delegated objective.");
    plan.tools = kResearchTools;
    plan.disallowed_tools = kNoEditing;
    plan.skills = {"brainstorm", "explore"};

    auto verification = new_builtin_agent_definition(
        "Verification", "Use this agent to run checks, inspect failures, and verify completed work.",
        "You are a verification agent. Run relevant checks, inspect failures carefully, and report exact "
        "verification evidence. Do not rubber-stamp work; explain any unverified risk.");
    verification.tools = {"Read", "Grep", "Glob", "Bash", "WebFetch", "WebSearch"};
    verification.skills = {"verify"};

    return {std::move(general), std::move(explore), std::move(plan), std::move(verification)};
}

void AgentRegistry::insert(AgentDefinition definition) {
    auto name = definition.name;
    agents_.insert_or_assign(std::move(name), std::move(definition));
}

const AgentDefinition* AgentRegistry::find(std::string_view name) const {
    auto found = agents_.find(name);
    return found == agents_.end() ? nullptr : &found->second;
}

std::vector<std::string> AgentRegistry::names() const {
    std::vector<std::string> names;
    names.reserve(agents_.size());
    for (const auto& [name, definition] : agents_) names.push_back(name);
    return names;
}

AgentRegistry builtin_agent_registry() {
    AgentRegistry registry;
    for (auto& definition : builtin_agent_definitions()) registry.insert(std::move(definition));
    return registry;
}

}  // namespace orvik::subagents
