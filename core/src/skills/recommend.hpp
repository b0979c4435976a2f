// Skill recommendation: a plain keyword score of each skill's texts against the user's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "skills/skill.hpp"

namespace orvik::skills {

class SkillRegistry;

// The maximal runs of ASCII letters and digits, lower-cased, each once with
// how often it came: a long prompt repeats few words many times. Everything
// else, non-ASCII letters included, separates.
using SkillQueryTokens = std::unordered_map<std::string, std::uint64_t>;
SkillQueryTokens skill_query_tokens(std::string_view query);

// For each token, times its count: 6 when the name contains it, 4 the
// description, 3 the when-to-use hint, 2 the prompt, 1 the body (ASCII case ignored).
std::uint64_t score_skill(const SkillQueryTokens& tokens, const SkillDefinition& skill);

// The skills scoring above zero, best first, equal scores by name in byte
// order, at most `limit`.
std::vector<const SkillDefinition*> recommend_skills(const SkillRegistry& registry, std::string_view query,
                                                     std::size_t limit);

}  // namespace orvik::skills
