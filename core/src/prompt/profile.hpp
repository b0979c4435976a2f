// The two settings that choose the built-in system prompt: its profile and the task path.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvik::prompt {

// Minimal: identity, safety, task path, date, cwd. Full adds style, guidance, tools and skills.
enum class PromptProfile : std::uint8_t { Minimal = 0, Full = 1 };

// How much planning the task deserves; picks the task_path text.
enum class TaskPath : std::uint8_t { Fast = 0, Standard = 1, Heavy = 2 };

// The variant names, as trace events show them.
constexpr std::string_view debug_name(PromptProfile profile) {
    return profile == PromptProfile::Full ? "Full" : "Minimal";
}
constexpr std::string_view debug_name(TaskPath path) {
    switch (path) {
        case TaskPath::Fast: return "Fast";
        case TaskPath::Standard: return "Standard";
        case TaskPath::Heavy: return "Heavy";
    }
    return "Standard";
}

}  // namespace orvik::prompt
