// The skill registry: every loaded skill by name, shared read-only once start-up has filled it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "prompt/sources.hpp"
#include "skills/skill.hpp"

namespace orvik::skills {

// Skills by exact name. The plugin loader fills it while the runtime is
// built; afterwards it is only read (by the skills section, the
// recommendation reminder and the Skill tool), so it takes no lock. Must be
// owned by a shared_ptr for skill_tool().
class SkillRegistry final : public prompt::SkillSource, public std::enable_shared_from_this<SkillRegistry> {
public:
    // Files the skill under its name, replacing one already there whatever its source.
    void insert(SkillDefinition skill);
    const SkillDefinition* find(std::string_view name) const;
    // In name order (byte order of the names).
    const std::map<std::string, SkillDefinition, std::less<>>& skills() const { return skills_; }
    std::size_t size() const { return skills_.size(); }

    std::vector<prompt::SkillSummary> skill_summaries() const override;
    std::vector<prompt::SkillSummary> recommend(std::string_view query, std::size_t max) const override;
    tool::ToolPtr skill_tool() const override;

private:
    std::map<std::string, SkillDefinition, std::less<>> skills_;
};

using SkillRegistryPtr = std::shared_ptr<const SkillRegistry>;

}  // namespace orvik::skills
