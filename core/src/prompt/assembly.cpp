// Prompt assembly: the built-in list by profile, cached rendering and the joined system prompt.
#include "prompt/assembly.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"
#include "trace/trace.hpp"

namespace orvik::prompt {

// Builds the ordered section list for a profile, renders it and joins the texts into one system
// prompt with character counts. Rendering goes through a cache held by the assembly, so agents
// sharing one assembly get the same text for its non-dynamic sections, while dynamic ones are
// rendered on each call. The list has to be complete before it is shared, since the lock guards
// the cached texts but not the list.
std::vector<std::string> PromptAssembly::section_names() const {
    std::vector<std::string> names;
    for (const auto& s : sections_) names.push_back(s->name());
    return names;
}

std::vector<provider::RenderedSection> PromptAssembly::render(const RenderContext& context) const {
    std::vector<provider::RenderedSection> out;
    for (const auto& section : sections_) {
        std::string name = section->name();
        std::string text;
        if (section->is_dynamic()) {
            text = section->render(context);
        } else {
            // Held across the render on a miss: the first session to render a name serves all others.
            std::lock_guard lock(cache_mutex_);
            // The key is the name alone, without the context: the first context seen fixes the
            // text, and two non-dynamic sections of one name would share it.
            if (auto it = cache_.find(name); it != cache_.end()) {
                text = it->second;
            } else {
                text = section->render(context);
                // Stored before the empty check below, so an empty text is a hit next time. It is
                // copied because the original is moved into the result.
                cache_.insert_or_assign(name, text);
            }
        }
        if (!text.empty()) out.push_back({std::move(name), std::move(text)});
    }
    return out;
}

PromptAssemblyPtr builtin_prompt_sections(ToolSnapshot registry, const std::filesystem::path& cwd,
                                          std::shared_ptr<const SkillCatalog> skills, TaskPath task_path,
                                          PromptProfile profile, Clock clock) {
    auto assembly = std::make_shared<PromptAssembly>();
    assembly->append(make_identity_section());
    assembly->append(make_safety_section());
    assembly->append(make_task_path_section(task_path));
    if (profile == PromptProfile::Full) {
        assembly->append(make_tone_style_section());
        assembly->append(make_task_guidance_section());
        assembly->append(make_tool_usage_section(registry));
        assembly->append(make_tools_section(registry));
        assembly->append(make_tool_prompts_section(registry));
        // A null catalog leaves the section out of the list, while an empty one still lists it.
        if (skills) assembly->append(make_skills_section(std::move(skills)));
    }
    assembly->append(make_date_section(std::move(clock)));
    assembly->append(make_cwd_section(cwd));
    return assembly;
}

SystemPrompt build_system_prompt(const PromptAssembly& assembly, PromptProfile profile) {
    SystemPrompt prompt;
    auto sections = assembly.render();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        std::size_t chars = util::count_chars(sections[i].text);
        prompt.total_chars += chars;
        prompt.section_stats.push_back(fmt::format("{}:{} chars", sections[i].name, chars));
        // Keyed on the index after empty texts were dropped, so no separator is doubled.
        // Separators are not counted: texts of 1 and 4 characters give a total of 5, though the
        // joined prompt has 7.
        if (i) prompt.text += "\n\n";
        prompt.text += sections[i].text;
    }
    // Reported under the provider call's target: that is where a session builds its prompt.
    trace::info("orvik_agent::runtime::provider_call", "built system prompt",
                {{"prompt_profile", std::string(debug_name(profile))},
                 {"prompt_sections", sections.size()},
                 {"prompt_total_chars", prompt.total_chars},
                 {"prompt_section_stats", prompt.section_stats}});
    return prompt;
}

}  // namespace orvik::prompt
