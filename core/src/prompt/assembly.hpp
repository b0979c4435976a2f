// The system prompt's sections in order, with the cache of their rendered texts.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "prompt/builtins.hpp"
#include "prompt/profile.hpp"
#include "prompt/section.hpp"
#include "prompt/sources.hpp"
#include "provider/traits.hpp"

namespace orvik::prompt {

// Owns an ordered list of sections and the texts they rendered. Built once,
// then shared (through PromptAssemblyPtr) by every copy of an agent
// configuration; sections are appended only while it is being built.
class PromptAssembly {
public:
    void append(PromptSectionPtr section) { sections_.push_back(std::move(section)); }
    // Moves every section of `other` to the end, in order (nothing of `other` was rendered yet).
    void append(PromptAssembly&& other) {
        for (auto& section : other.sections_) sections_.push_back(std::move(section));
        other.sections_.clear();
    }
    std::vector<std::string> section_names() const;

    // Renders in list order. A non-dynamic section renders at most once per
    // assembly: on a cache miss it renders while the cache lock is held, so
    // sessions sharing the assembly wait for the first render. Empty texts
    // are dropped.
    std::vector<provider::RenderedSection> render(const RenderContext& context = {}) const;

private:
    std::vector<PromptSectionPtr> sections_;
    mutable std::mutex cache_mutex_;
    mutable std::map<std::string, std::string> cache_;
};

using PromptAssemblyPtr = std::shared_ptr<PromptAssembly>;

// identity, safety, task_path, [Full: tone_style, task_guidance, tool_usage,
// tools, tool_prompts, skills when given], date, cwd. Under Minimal the
// registry and skills are not kept.
PromptAssemblyPtr builtin_prompt_sections(ToolSnapshot registry, const std::filesystem::path& cwd,
                                          std::shared_ptr<const SkillCatalog> skills, TaskPath task_path,
                                          PromptProfile profile, Clock clock = std::chrono::system_clock::now);

// The joined prompt and the statistics of the sections that made it.
struct SystemPrompt {
    std::string text;                        // section texts joined with "\n\n"
    std::vector<std::string> section_stats;  // "{name}:{chars} chars", in section order
    std::size_t total_chars = 0;             // Unicode scalar values over all sections
};

// Renders the assembly into the text a session keeps and sends with each
// request, and reports it as the "built system prompt" event.
SystemPrompt build_system_prompt(const PromptAssembly& assembly, PromptProfile profile);

}  // namespace orvik::prompt
