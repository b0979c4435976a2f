#include "skills/registry.hpp"

#include "skills/recommend.hpp"
#include "skills/skill_tool.hpp"

namespace orvik::skills {

namespace {

prompt::SkillSummary summary_of(const SkillDefinition& skill) {
    return {skill.name, skill.description, skill.when_to_use};
}

}  // namespace

void SkillRegistry::insert(SkillDefinition skill) {
    auto name = skill.name;
    skills_.insert_or_assign(std::move(name), std::move(skill));
}

const SkillDefinition* SkillRegistry::find(std::string_view name) const {
    const auto found = skills_.find(name);
    return found == skills_.end() ? nullptr : &found->second;
}

std::vector<prompt::SkillSummary> SkillRegistry::skill_summaries() const {
    std::vector<prompt::SkillSummary> summaries;
    summaries.reserve(skills_.size());
    for (const auto& [name, skill] : skills_) summaries.push_back(summary_of(skill));
    return summaries;
}

std::vector<prompt::SkillSummary> SkillRegistry::recommend(std::string_view query, std::size_t max) const {
    std::vector<prompt::SkillSummary> summaries;
    for (const SkillDefinition* skill : recommend_skills(*this, query, max)) summaries.push_back(summary_of(*skill));
    return summaries;
}

tool::ToolPtr SkillRegistry::skill_tool() const { return std::make_shared<const SkillTool>(shared_from_this()); }

}  // namespace orvik::skills
