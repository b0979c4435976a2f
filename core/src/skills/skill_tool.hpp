// The Skill tool: invokes a skill by name and returns its filled prompt and body.
#pragma once

#include <string>
#include <string_view>

#include "skills/registry.hpp"
#include "tool/registry.hpp"
#include "tool/tool.hpp"

namespace orvik::skills {

// Every "{{args}}" of `prompt`, left to right and without overlap, replaced by
// `args`; the inserted text is not searched again.
std::string fill_skill_args(std::string_view prompt, std::string_view args);

// "Skill" (alias "skill"): looks the `skill` argument up by exact name and
// answers {skill_description, skill_name, text}, text being the prompt with
// `args` filled in, "\n\n---\n\n" and the body. Runs nothing, always allowed,
// concurrency-safe.
class SkillTool final : public tool::Tool {
public:
    explicit SkillTool(SkillRegistryPtr registry) : registry_(std::move(registry)) {}

    ToolDefinition definition() const override;
    bool is_concurrency_safe(const nlohmann::json&) const override { return true; }
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;

private:
    SkillRegistryPtr registry_;
};

// Adds a Skill tool over `registry` to `tools`.
void register_skill_tool(tool::ToolRegistry& tools, SkillRegistryPtr registry);

}  // namespace orvik::skills
