// The built-in prompt sections: fixed texts, the task path, tool lists, skills, date and cwd.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "prompt/profile.hpp"
#include "prompt/section.hpp"
#include "prompt/sources.hpp"

namespace orvik::tool {
class ToolRegistry;
}

namespace orvik::prompt {

// The fixed texts, exactly as the model sees them.
std::string_view identity_text();
std::string_view safety_text();
std::string_view task_path_text(TaskPath path);
std::string_view tone_style_text();
std::string_view task_guidance_text();

using ToolSnapshot = std::shared_ptr<const tool::ToolRegistry>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Fixed-text sections under their built-in names.
PromptSectionPtr make_identity_section();
PromptSectionPtr make_safety_section();
PromptSectionPtr make_task_path_section(TaskPath path);
PromptSectionPtr make_tone_style_section();
PromptSectionPtr make_task_guidance_section();
// Sections over one registry snapshot; tools registered later do not show.
PromptSectionPtr make_tool_usage_section(ToolSnapshot registry);
PromptSectionPtr make_tools_section(ToolSnapshot registry);
PromptSectionPtr make_tool_prompts_section(ToolSnapshot registry);
PromptSectionPtr make_skills_section(std::shared_ptr<const SkillCatalog> skills);
// "Today's date is YYYY-MM-DD." in UTC, read from `clock` when it renders.
PromptSectionPtr make_date_section(Clock clock = std::chrono::system_clock::now);
PromptSectionPtr make_cwd_section(std::filesystem::path cwd);

}  // namespace orvik::prompt
