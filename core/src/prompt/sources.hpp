// What the skills section (and the skill reminder) read of the skill registry, as narrow interfaces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.hpp"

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

// The skill registry: what the prompt's skills section lists, what the
// reminder recommends, and the Skill tool a turn registers over it. Not
// changed once the frontend runtime is built, so it is read without a lock.
class SkillSource : public SkillCatalog {
public:
    // Skills scoring above zero, best first (ties by name), at most `max`.
    virtual std::vector<SkillSummary> recommend(std::string_view query, std::size_t max) const = 0;
    // The Skill tool bound to this registry; nullptr when there is none to offer.
    virtual tool::ToolPtr skill_tool() const { return nullptr; }
};

}  // namespace orvik::prompt
