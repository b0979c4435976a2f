// Tests for the prompt assembly: profiles, cached and dynamic rendering, joining and statistics.
#include "prompt/assembly.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tool/registry.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::prompt {
namespace {

using namespace std::chrono;

// Counts its renders; the text may change between renders.
class CountingSection final : public PromptSection {
public:
    // Checks which sections each profile lists, when a section's text is reused or rendered again,
    // and how the joined prompt, its statistics and its trace event come out. The counting section
    // appends its render number to its text, so a reused text and a fresh one can be told apart in
    // the output as well as by the counter. Dates come from clocks the tests control, which keeps
    // expected texts exact. The last tests cover a date change and eight threads rendering one
    // shared assembly.
    CountingSection(std::string name, bool dynamic, std::string text = "x")
        : name_(std::move(name)), dynamic_(dynamic), text_(std::move(text)) {}
    std::string name() const override { return name_; }
    bool is_dynamic() const override { return dynamic_; }
    std::string render(const RenderContext&) const override {
        int n = ++renders;
        // Widens the window in which concurrent renders could overlap, so a missing lock would
        // show up as a count above one.
        std::this_thread::sleep_for(milliseconds(5));
        // An empty text stays empty whatever the count, so the section can stand for one that is
        // dropped from the output.
        return text_.empty() ? "" : text_ + std::to_string(n);
    }
    // Mutable because render() is const, atomic because several threads may render at once.
    mutable std::atomic<int> renders{0};

private:
    std::string name_;
    bool dynamic_;
    std::string text_;
};

// A catalog that is present but has nothing in it: the skills section gets listed, yet renders to
// nothing.
struct NoSkills final : SkillCatalog {
    std::vector<SkillSummary> skill_summaries() const override { return {}; }
};

std::vector<std::string> rendered_names(const PromptAssembly& assembly) {
    std::vector<std::string> names;
    // Takes the names from the rendered output rather than the list, so sections with empty texts
    // are missing here.
    for (const auto& s : assembly.render()) names.push_back(s.name);
    return names;
}

// Midnight UTC at the start of 7 March 2026, whatever day the test runs.
const auto kFixedClock = [] { return system_clock::time_point(sys_days{2026y / 3 / 7}); };

TEST(BuiltinPromptSections, ProfilesChooseTheListInOrder) {
    auto registry = std::make_shared<tool::ToolRegistry>();
    auto skills = std::make_shared<NoSkills>();
    using V = std::vector<std::string>;
    // Skills are passed here too, which shows that the profile alone keeps them out.
    EXPECT_EQ(builtin_prompt_sections(registry, "/w", skills, TaskPath::Standard, PromptProfile::Minimal)->section_names(),
              (V{"identity", "safety", "task_path", "date", "cwd"}));
    EXPECT_EQ(builtin_prompt_sections(registry, "/w", nullptr, TaskPath::Standard, PromptProfile::Full)->section_names(),
              (V{"identity", "safety", "task_path", "tone_style", "task_guidance", "tool_usage", "tools", "tool_prompts",
                 "date", "cwd"}));
    auto full = builtin_prompt_sections(registry, "/w", skills, TaskPath::Standard, PromptProfile::Full);
    EXPECT_EQ(full->section_names(), (V{"identity", "safety", "task_path", "tone_style", "task_guidance", "tool_usage",
                                        "tools", "tool_prompts", "skills", "date", "cwd"}));
    // Empty registry and skill list: tools, tool_prompts and skills render empty and are dropped.
    EXPECT_EQ(rendered_names(*full), (V{"identity", "safety", "task_path", "tone_style", "task_guidance", "tool_usage",
                                        "date", "cwd"}));
}

TEST(BuiltinPromptSections, MinimalDoesNotKeepTheRegistryOrSkills) {
    auto registry = std::make_shared<tool::ToolRegistry>();
    auto skills = std::make_shared<NoSkills>();
    auto assembly = builtin_prompt_sections(registry, "/w", skills, TaskPath::Fast, PromptProfile::Minimal);
    // The assembly is still alive at this point, so a section holding a copy of the pointer would
    // raise the count above the one local owner.
    EXPECT_EQ(registry.use_count(), 1);
    EXPECT_EQ(skills.use_count(), 1);
}

TEST(BuildSystemPrompt, DefaultProfileText) {
    // A null registry is fine under Minimal, as no section of that profile receives it.
    auto assembly = builtin_prompt_sections(nullptr, "/work/p", nullptr, TaskPath::Standard, PromptProfile::Minimal,
                                            kFixedClock);
    auto prompt = build_system_prompt(*assembly, PromptProfile::Minimal);
    std::string expected = std::string(identity_text()) + "\n\n" + std::string(safety_text()) + "\n\n" +
                           std::string(task_path_text(TaskPath::Standard)) +
                           "\n\nToday's date is 2026-03-07.\n\nWorking directory: /work/p";
    EXPECT_EQ(prompt.text, expected);
    ASSERT_EQ(prompt.section_stats.size(), 5u);
    // "Today's date is " has 16 characters, the date 10 and the full stop 1, which makes 27. The
    // index is 3 because date follows identity, safety and task_path.
    EXPECT_EQ(prompt.section_stats[3], "date:27 chars");
    EXPECT_EQ(prompt.section_stats[4], "cwd:26 chars");
}

TEST(BuildSystemPrompt, StatisticsCountCharactersAndSkipEmptySections) {
    PromptAssembly assembly;
    // Three bytes that form one UTF-8 character, so counting bytes would report 3 instead of 1.
    assembly.append(std::make_unique<TextSection>("a", "\xE2\x80\x94"));
    assembly.append(std::make_unique<TextSection>("empty", ""));
    assembly.append(std::make_unique<TextSection>("b", "caf\xC3\xA9"));
    auto prompt = build_system_prompt(assembly, PromptProfile::Full);
    // Three sections were appended but only one separator appears, because the empty one is gone
    // before joining.
    EXPECT_EQ(prompt.text, "\xE2\x80\x94\n\ncaf\xC3\xA9");
    EXPECT_EQ(prompt.section_stats, (std::vector<std::string>{"a:1 chars", "b:4 chars"}));
    // 1 + 4 characters; the two texts take 8 bytes, and the separator is left out of the total.
    EXPECT_EQ(prompt.total_chars, 5u);
    EXPECT_EQ(build_system_prompt(PromptAssembly{}, PromptProfile::Minimal).text, "");
}

TEST(BuildSystemPrompt, ReportsTheBuiltPromptEvent) {
    // Created before the prompt is built, so that it is in place when the event is emitted.
    trace::CaptureSink sink;
    PromptAssembly assembly;
    assembly.append(std::make_unique<TextSection>("a", "\xE2\x80\x94x"));
    assembly.append(std::make_unique<TextSection>("empty", ""));
    assembly.append(std::make_unique<TextSection>("b", "yz"));
    build_system_prompt(assembly, PromptProfile::Full);
    auto event = sink.find("built system prompt", trace::Level::Info);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->target, "orvik_agent::runtime::provider_call");
    EXPECT_EQ(*event->field("prompt_profile"), "Full");
    // Counts the sections that made it into the prompt, not the three that were appended.
    EXPECT_EQ(*event->field("prompt_sections"), 2);
    EXPECT_EQ(*event->field("prompt_total_chars"), 4);
    EXPECT_EQ(*event->field("prompt_section_stats"), (nlohmann::json{"a:2 chars", "b:2 chars"}));
}

TEST(PromptAssemblyRender, StaticSectionsRenderOnceDynamicOnesEveryTime) {
    PromptAssembly assembly;
    // The raw pointers are kept only to read the counters. Ownership passes to the assembly at
    // append, so they stay valid as long as it lives.
    auto* fixed = new CountingSection("fixed", false);
    auto* live = new CountingSection("live", true);
    auto* empty = new CountingSection("empty", false, "");
    assembly.append(PromptSectionPtr(fixed));
    assembly.append(PromptSectionPtr(empty));
    assembly.append(PromptSectionPtr(live));
    auto first = assembly.render();
    auto second = assembly.render();
    EXPECT_EQ(first, (std::vector<provider::RenderedSection>{{"fixed", "x1"}, {"live", "x1"}}));
    // The fixed text still carries render number 1 from the cache, while the live one has moved on
    // to 2.
    EXPECT_EQ(second, (std::vector<provider::RenderedSection>{{"fixed", "x1"}, {"live", "x2"}}));
    EXPECT_EQ(fixed->renders, 1);
    EXPECT_EQ(empty->renders, 1) << "an empty text is cached too";
    EXPECT_EQ(live->renders, 2);
}

TEST(PromptAssemblyRender, SharedAssemblyKeepsTheFirstDate) {
    // The time is a tick count shared with the clock's lambda, so the test can move it after the
    // assembly has taken the clock. It starts at 23:59.
    auto now = std::make_shared<std::atomic<system_clock::rep>>(
        system_clock::time_point(sys_days{2026y / 3 / 7} + 23h + 59min).time_since_epoch().count());
    auto assembly = builtin_prompt_sections(nullptr, "/w", nullptr, TaskPath::Standard, PromptProfile::Minimal,
                                            [now] { return system_clock::time_point(system_clock::duration(now->load())); });
    auto first = build_system_prompt(*assembly, PromptProfile::Minimal);
    *now += duration_cast<system_clock::duration>(2min).count();  // past midnight
    // The clock now reads 00:01 on 8 March, but the date section is not dynamic, so its cached
    // text still names the 7th.
    auto second = build_system_prompt(*assembly, PromptProfile::Minimal);
    EXPECT_NE(first.text.find("Today's date is 2026-03-07."), std::string::npos);
    EXPECT_EQ(second.text, first.text);
}

TEST(PromptAssemblyRender, ConcurrentSessionsShareOneRender) {
    PromptAssembly assembly;
    auto* fixed = new CountingSection("fixed", false);
    assembly.append(PromptSectionPtr(fixed));
    // Sized up front with one slot per thread: no two threads write the same element, and the
    // vector never reallocates under them.
    std::vector<std::vector<provider::RenderedSection>> results(8);
    {
        // The jthreads join when this vector is destroyed at the end of the block, so the checks
        // below read finished results.
        std::vector<std::jthread> threads;
        for (auto& r : results) threads.emplace_back([&] { r = assembly.render(); });
    }
    EXPECT_EQ(fixed->renders, 1);
    // Threads that waited for the lock find the first render's text, so each slot holds "x1" and
    // none a higher number.
    for (const auto& r : results) EXPECT_EQ(r, (std::vector<provider::RenderedSection>{{"fixed", "x1"}}));
}

}  // namespace
}  // namespace orvik::prompt
