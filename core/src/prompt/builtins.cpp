// The built-in prompt section objects and the rules that fill their texts.
#include "prompt/builtins.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tool/registry.hpp"
#include "util/dates.hpp"
#include "util/lines.hpp"
#include "util/utf8.hpp"

namespace orvik::prompt {

namespace {

// Builds prompt sections, objects that pair a name with a render call producing their text.
// Callers go through the factories at the end, which move each source into a section. Fixed
// sections return a stored text, while the others compose theirs anew on each render from a
// registry, catalog, clock or path. The tool, guidance and skill lists share one path: gather
// entries, return an empty string if there are none, sort by name, then join the lines. Joining
// puts a break between lines but none after the last, so "a" and "b" give "a\nb".
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Stores views rather than copies, so whatever is passed as name and text must outlive the
// section. The factories pass string literals and views into literals; a temporary std::string
// would leave the views dangling.
class FixedSection final : public PromptSection {
public:
    FixedSection(std::string_view name, std::string_view text) : name_(name), text_(text) {}
    std::string name() const override { return std::string(name_); }
    std::string render(const RenderContext&) const override { return std::string(text_); }

private:
    std::string_view name_;
    std::string_view text_;
};

// Writes general advice on tool use, worded for the shell found in the registry. Unlike the list
// sections it always returns text, even without a registry.
class ToolUsageSection final : public PromptSection {
public:
    explicit ToolUsageSection(ToolSnapshot registry) : registry_(std::move(registry)) {}
    std::string name() const override { return "tool_usage"; }
    std::string render(const RenderContext&) const override {
        // Starting from false makes Bash the answer for a null registry, an empty one, or one
        // without a PowerShell tool.
        bool powershell = false;
        if (registry_) {
            // The flag stays set once any definition matches, so order does not matter and
            // PowerShell wins if Bash is registered too. The match is exact: "powershell" does not
            // count.
            for (const auto& def : registry_->definitions()) powershell = powershell || def.name == "PowerShell";
        }
        std::string_view shell = powershell ? "PowerShell" : "Bash";
        // Each comma ends one output line. Neighbouring literals without a comma are parts of the
        // same line, so a stray comma between them would split a bullet in two.
        return join_lines({
            "# Using your tools",
            fmt::format("- Prefer dedicated tools over the {} tool: Read (not cat/head), Edit (not sed/awk), Write (not "
                        "heredoc), Glob (not find/ls), Grep (not grep/rg). Reserve {} exclusively for actual system "
                        "commands.",
                        shell, shell),
            powershell ? "- The default shell is PowerShell. Use PowerShell syntax for PowerShell commands."
                       : "- The default shell is Bash. Use Bash syntax for Bash commands.",
            "- Use parallel tool calls when there are no dependencies between them. Make independent calls in the same "
            "response to maximize efficiency.",
            "- Use the Subagent tool for broad exploration or parallel research. For simple file/class searches, use "
            "Glob or Grep directly. Don't duplicate work already delegated to a subagent.",
            "- Use the Skill tool only for skills listed as available — don't guess.",
        });
    }

private:
    // Shared ownership keeps the registry alive as long as the section. It may be null, so render
    // checks it first.
    ToolSnapshot registry_;
};

class ToolsSection final : public PromptSection {
public:
    explicit ToolsSection(ToolSnapshot registry) : registry_(std::move(registry)) {}
    std::string name() const override { return "tools"; }
    std::string render(const RenderContext&) const override {
        if (!registry_) return {};
        auto defs = registry_->definitions();
        // Without this return, an empty registry would yield a heading with nothing under it.
        if (defs.empty()) return {};
        // Makes the output independent of registration order. Names compare byte by byte, so upper
        // case comes before lower case: "Read" precedes "subagent".
        std::stable_sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        std::vector<std::string> lines{"## Available Tools"};
        // The description goes in unchanged. A line break inside it carries over to the output,
        // and an empty one leaves "- **Glob**: " with its trailing space.
        for (const auto& def : defs) lines.push_back(fmt::format("- **{}**: {}", def.name, def.description));
        return join_lines(lines);
    }

private:
    ToolSnapshot registry_;
};

// Collects the longer usage notes that some tools supply. It walks the registry by name and asks
// each tool in turn; tools that offer no guidance are left out entirely.
class ToolPromptsSection final : public PromptSection {
public:
    explicit ToolPromptsSection(ToolSnapshot registry) : registry_(std::move(registry)) {}
    std::string name() const override { return "tool_prompts"; }
    std::string render(const RenderContext&) const override {
        if (!registry_) return {};
        std::vector<std::pair<std::string, std::string>> guidance;
        for (const auto& name : registry_->names()) {
            auto tool = registry_->get(name);
            if (!tool) continue;
            // Tests whether guidance is present, not whether it has content, so an empty text
            // still earns a heading. The view is copied into a string because the list outlives
            // the local tool handle.
            if (auto text = (*tool)->prompt_guidance()) guidance.emplace_back(name, std::string(*text));
        }
        if (guidance.empty()) return {};
        std::stable_sort(guidance.begin(), guidance.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> lines{"## Tool-specific guidance"};
        for (const auto& [name, text] : guidance) {
            lines.push_back(fmt::format("### {}", name));
            // Splitting first normalises line ends: "Line one\r\nLine two\n" becomes two clean
            // lines with no blank one after them, while blank lines inside the text remain.
            for (auto line : util::split_lines(text)) lines.emplace_back(line);
        }
        return join_lines(lines);
    }

private:
    ToolSnapshot registry_;
};

class SkillsSection final : public PromptSection {
public:
    explicit SkillsSection(std::shared_ptr<const SkillCatalog> skills) : skills_(std::move(skills)) {}
    std::string name() const override { return "skills"; }
    std::string render(const RenderContext&) const override {
        // A missing catalog is turned into an empty list, so both cases leave through the same
        // check below.
        auto skills = skills_ ? skills_->skill_summaries() : std::vector<SkillSummary>{};
        if (skills.empty()) return {};
        std::stable_sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        std::vector<std::string> lines{"## Available Skills",
                                       "You can invoke skills via the Skill tool. Available skills:"};
        for (const auto& s : skills) {
            // Only an absent when_to_use drops the suffix. An empty string still gives " — Use
            // when: " with nothing after it.
            std::string suffix = s.when_to_use ? fmt::format(" — Use when: {}", *s.when_to_use) : "";
            lines.push_back(fmt::format("- **{}**: {}{}", s.name, s.description, suffix));
        }
        return join_lines(lines);
    }

private:
    std::shared_ptr<const SkillCatalog> skills_;
};

// Calls the clock on each render, so a section kept past midnight UTC shows the new date. The
// clock must be callable, since invoking an empty std::function throws.
class DateSection final : public PromptSection {
public:
    explicit DateSection(Clock clock) : clock_(std::move(clock)) {}
    std::string name() const override { return "date"; }
    std::string render(const RenderContext&) const override {
        return fmt::format("Today's date is {}.", util::utc_date(clock_()));
    }

private:
    Clock clock_;
};

// Holds the path given at construction, so a later change of the process's working directory does
// not show.
class CwdSection final : public PromptSection {
public:
    explicit CwdSection(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}
    std::string name() const override { return "cwd"; }
    std::string render(const RenderContext&) const override {
        // A native path can hold bytes that are not valid UTF-8. The conversion replaces those, so
        // the prompt text stays valid while the rest of the path is kept.
        return "Working directory: " + util::from_utf8_lossy(cwd_.native());
    }

private:
    std::filesystem::path cwd_;
};

}  // namespace

PromptSectionPtr make_identity_section() { return std::make_unique<FixedSection>("identity", identity_text()); }
PromptSectionPtr make_safety_section() { return std::make_unique<FixedSection>("safety", safety_text()); }
PromptSectionPtr make_task_path_section(TaskPath path) {
    // The path is resolved to its text here, once; the section itself keeps no TaskPath.
    return std::make_unique<FixedSection>("task_path", task_path_text(path));
}
PromptSectionPtr make_tone_style_section() { return std::make_unique<FixedSection>("tone_style", tone_style_text()); }
PromptSectionPtr make_task_guidance_section() {
    return std::make_unique<FixedSection>("task_guidance", task_guidance_text());
}
// Takes the shared pointer by value and moves it on, so the section gets its own share without a
// further reference count change.
PromptSectionPtr make_tool_usage_section(ToolSnapshot registry) {
    return std::make_unique<ToolUsageSection>(std::move(registry));
}
PromptSectionPtr make_tools_section(ToolSnapshot registry) { return std::make_unique<ToolsSection>(std::move(registry)); }
PromptSectionPtr make_tool_prompts_section(ToolSnapshot registry) {
    return std::make_unique<ToolPromptsSection>(std::move(registry));
}
PromptSectionPtr make_skills_section(std::shared_ptr<const SkillCatalog> skills) {
    return std::make_unique<SkillsSection>(std::move(skills));
}
PromptSectionPtr make_date_section(Clock clock) { return std::make_unique<DateSection>(std::move(clock)); }
PromptSectionPtr make_cwd_section(std::filesystem::path cwd) { return std::make_unique<CwdSection>(std::move(cwd)); }

}  // namespace orvik::prompt
