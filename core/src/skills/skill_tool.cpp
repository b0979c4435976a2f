#include "skills/skill_tool.hpp"

#include <fmt/format.h>

namespace orvik::skills {

std::string fill_skill_args(std::string_view prompt, std::string_view args) {
    static constexpr std::string_view kPlaceholder = "{{args}}";
    std::string out;
    out.reserve(prompt.size());
    std::size_t from = 0;
    for (auto at = prompt.find(kPlaceholder); at != std::string_view::npos; at = prompt.find(kPlaceholder, from)) {
        out.append(prompt.substr(from, at - from));
        out.append(args);
        from = at + kPlaceholder.size();
    }
    out.append(prompt.substr(from));
    return out;
}

ToolDefinition SkillTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return ToolDefinition{
            .name = "Skill",
            .description = "Invoke a user-defined skill by name. Returns the skill's prompt for the model to follow.",
            .input_schema = {
                {"type", "object"},
                {"properties",
                 {{"skill", {{"type", "string"}, {"description", "The name of the skill to invoke"}}},
                  {"args", {{"type", "string"}, {"description", "Optional arguments to pass to the skill"}}}}},
                {"required", {"skill"}}}};
    }();
    return kDefinition;
}

Result<nlohmann::json> SkillTool::execute(nlohmann::json arguments, tool::ToolContext) const {
    const auto name = arguments.find("skill");
    if (!arguments.is_object() || name == arguments.end() || !name->is_string()) {
        return std::unexpected(AgentError::validation("missing string `skill`"));
    }
    const auto& skill_name = name->get_ref<const std::string&>();
    const SkillDefinition* skill = registry_ ? registry_->find(skill_name) : nullptr;
    if (!skill) return std::unexpected(AgentError::tool_not_found(fmt::format("skill `{}` not found", skill_name)));
    std::string_view args;
    if (const auto given = arguments.find("args"); given != arguments.end() && given->is_string()) {
        args = given->get_ref<const std::string&>();
    }
    return nlohmann::json{{"skill_description", skill->description},
                          {"skill_name", skill_name},
                          {"text", fmt::format("{}\n\n---\n\n{}", fill_skill_args(skill->prompt, args), skill->body)}};
}

void register_skill_tool(tool::ToolRegistry& tools, SkillRegistryPtr registry) {
    // The schema is ours and fixed, so it always compiles.
    (void)tool::register_tool(tools, std::make_shared<const SkillTool>(std::move(registry)));
}

}  // namespace orvik::skills
