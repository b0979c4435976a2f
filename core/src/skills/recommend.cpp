#include "skills/recommend.hpp"

#include <algorithm>

#include "skills/registry.hpp"
#include "util/ascii.hpp"

namespace orvik::skills {

namespace {

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct LoweredTexts {
    std::string name, description, when_to_use, prompt, body;
};

LoweredTexts lowered(const SkillDefinition& skill) {
    return {util::ascii_lower(skill.name), util::ascii_lower(skill.description),
            util::ascii_lower(skill.when_to_use.value_or("")), util::ascii_lower(skill.prompt),
            util::ascii_lower(skill.body)};
}

}  // namespace

SkillQueryTokens skill_query_tokens(std::string_view query) {
    SkillQueryTokens counts;
    std::string token;
    std::size_t i = 0;
    while (i < query.size()) {
        if (!is_token_char(query[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < query.size() && is_token_char(query[i])) ++i;
        util::ascii_lower_into(query.substr(start, i - start), token);
        ++counts.try_emplace(token, 0).first->second;
    }
    return counts;
}

std::uint64_t score_skill(const SkillQueryTokens& tokens, const SkillDefinition& skill) {
    const LoweredTexts texts = lowered(skill);
    static constexpr std::pair<std::string LoweredTexts::*, std::uint64_t> kPoints[] = {
        {&LoweredTexts::name, 6}, {&LoweredTexts::description, 4}, {&LoweredTexts::when_to_use, 3},
        {&LoweredTexts::prompt, 2}, {&LoweredTexts::body, 1}};
    std::uint64_t score = 0;
    for (const auto& [token, count] : tokens) {
        for (const auto& [text, points] : kPoints) {
            if ((texts.*text).find(token) != std::string::npos) score += points * count;
        }
    }
    return score;
}

std::vector<const SkillDefinition*> recommend_skills(const SkillRegistry& registry, std::string_view query,
                                                     std::size_t limit) {
    if (limit == 0 || registry.skills().empty()) return {};
    const auto tokens = skill_query_tokens(query);
    if (tokens.empty()) return {};
    std::vector<std::pair<std::uint64_t, const SkillDefinition*>> scored;
    for (const auto& [name, skill] : registry.skills()) {
        if (const auto score = score_skill(tokens, skill); score > 0) scored.emplace_back(score, &skill);
    }
    // std::string compares bytes as unsigned char: "Deploy" sorts before "deploy".
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->name < b.second->name;
    });
    if (scored.size() > limit) scored.resize(limit);
    std::vector<const SkillDefinition*> ranked;
    ranked.reserve(scored.size());
    for (const auto& [score, skill] : scored) ranked.push_back(skill);
    return ranked;
}

}  // namespace orvik::skills
