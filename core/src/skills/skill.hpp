// One skill: the record read from a skill file, its declared arguments and where it came from.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvik::skills {

// An argument the skill's author declares; the Skill tool passes its
// arguments as one free text and does not check them against these.
struct SkillArgument {
    std::string name;
    std::string description;
    bool required = false;
    bool operator==(const SkillArgument&) const = default;
};

// Where a skill came from: for plugin skills the plugin's name and
// marketplace; both empty for the loaders' default origin.
struct SkillSource {
    std::string plugin;
    std::string marketplace;
    bool operator==(const SkillSource&) const = default;
};

// A named, reusable instruction for the model: the prompt the Skill tool
// returns (with "{{args}}" filled in) and the Markdown body that follows it.
struct SkillDefinition {
    std::string name;
    std::string description;
    std::string prompt;
    std::vector<SkillArgument> arguments;
    std::string body;
    std::optional<std::string> when_to_use;
    SkillSource source;
};

}  // namespace orvik::skills
