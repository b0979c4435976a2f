// Retention maintenance: the three rules, their tie-break chains and the apply run.
#include "memory/maintenance.hpp"

#include <gtest/gtest.h>

#include "memory/index.hpp"
#include "support/temp_dir.hpp"

namespace orvik::memory {
namespace {

using Entries = std::map<std::string, MemoryEntry, std::less<>>;

// Builds an entry whose description follows from its name, so the tests set only the fields the
// rules look at. With used 0 and updated "0" as defaults, entries that state neither tie on both,
// and the name decides between them.
MemoryEntry make(std::string name, MemoryCategory category, MemoryStatus status, std::vector<std::string> tags,
                 std::uint32_t used = 0, std::string updated = "0") {
    MemoryEntry e;
    e.name = std::move(name);
    e.description = "d " + e.name;
    e.category = category;
    e.status = status;
    e.tags = std::move(tags);
    e.times_used = used;
    e.created = "0";
    e.updated = std::move(updated);
    return e;
}

// Meets each condition AutoLearnedCommandTest checks: category Command, status Working and the
// auto-learned tag. The extra "bash" tag shows that other tags do not get in the way.
MemoryEntry learned(std::string name, std::uint32_t used = 0, std::string updated = "0") {
    return make(std::move(name), MemoryCategory::Command, MemoryStatus::Working, {"auto-learned", "bash"}, used,
                std::move(updated));
}

Entries entries_of(std::vector<MemoryEntry> list) {
    Entries out;
    // The key is built from e.name before the value takes e over, so it is still intact. A second
    // entry of the same name would be dropped, so each test gives distinct names.
    for (auto& e : list) out.emplace(e.name, std::move(e));
    return out;
}

// Keeps the order of the actions, so a comparison checks which entries are chosen and also in
// which sequence.
std::vector<std::string> names(const MaintenanceReport& report) {
    std::vector<std::string> out;
    for (const auto& a : report.actions) out.push_back(a.name);
    return out;
}

TEST(Maintenance, UpdatedNumber) {
    // The whole text must be a number, with one leading plus allowed: a date, a minus, a leading
    // space or a lone "+" gives 0. The last value that fits in 64 bits is read exactly, and one
    // more gives 0 instead of wrapping round or stopping at the maximum.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"1765000000", 1765000000}, {"+42", 42}, {"", 0}, {"2026-12-15", 0}, {"-1", 0}, {" 1", 0},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}, {"+", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(updated_number(text), value) << text;
}

// The tag is compared without regard to case but as a whole, so the trailing space in the second
// case makes it a different tag. The last two cases each change one thing, the status or the
// category.
TEST(Maintenance, AutoLearnedCommandTest) {
    EXPECT_TRUE(is_auto_learned_command(make("a", MemoryCategory::Command, MemoryStatus::Working, {"Auto-Learned"})));
    EXPECT_FALSE(is_auto_learned_command(make("b", MemoryCategory::Command, MemoryStatus::Working, {"auto-learned "})));
    EXPECT_FALSE(is_auto_learned_command(make("c", MemoryCategory::Command, MemoryStatus::NeedsFix, {"auto-learned"})));
    EXPECT_FALSE(is_auto_learned_command(make("d", MemoryCategory::Workflow, MemoryStatus::Working, {"auto-learned"})));
}

TEST(Maintenance, AutoLearnedCapArchivesByTheTieBreakChain) {
    // Fewest uses, then the smaller updated number, then the smaller updated text, then the smaller name.
    std::vector<MemoryEntry> list;
    // Sixteen entries with 5 uses fill the cap. With the five below, 21 entries fall under the
    // rule.
    for (int i = 0; i < 16; ++i) list.push_back(learned(fmt::format("keep{:02}", i), 5, "1765000000"));
    // Has the smallest non-zero updated number but one use more than the next four, so it is kept
    // while they go: uses are compared first.
    list.push_back(learned("a-more-used", 2, "1"));
    list.push_back(learned("b-newer", 1, "1765000001"));
    list.push_back(learned("c-date", 1, "2026-12-15"));   // a date reads as 0
    list.push_back(learned("d-older-date", 1, "2026-01-01"));
    list.push_back(learned("e-same", 1, "2026-01-01"));
    // With 0 uses it would be the first to go if the rule counted it. Its status keeps it out,
    // which leaves 21 candidates among 22 entries.
    list.push_back(make("skip-needs-fix", MemoryCategory::Command, MemoryStatus::NeedsFix, {"auto-learned"}));
    const auto entries = entries_of(list);

    // The cap of 20 leaves one of the 21 to archive. Among the entries with one use both January
    // dates read as 0 and have the same text, so the name picks "d-older-date" before "e-same".
    MaintenanceOptions options{20, std::nullopt, true};
    EXPECT_EQ(names(plan_maintenance(entries, options)), (std::vector<std::string>{"d-older-date"}));
    // 21 - 18 = 3 go. "c-date" follows as the later text among those reading as 0, and "b-newer"
    // stays because its number is larger.
    options.max_auto_learned_commands = 18;
    EXPECT_EQ(names(plan_maintenance(entries, options)),
              (std::vector<std::string>{"d-older-date", "e-same", "c-date"}));
    // A cap of 0 archives all 21 candidates. The fillers tie on all but the name, so "keep15" is
    // last; active_before also counts the needs_fix entry, hence 22.
    options.max_auto_learned_commands = 0;
    auto all = plan_maintenance(entries, options);
    EXPECT_EQ(all.actions.size(), 21u);
    EXPECT_EQ(all.actions.back().name, "keep15");
    EXPECT_EQ(all.actions.front().reason, kReasonAutoLearned);
    EXPECT_EQ(all.active_before, 22u);
}

TEST(Maintenance, RulesRunInOrderAndChooseEachEntryOnce) {
    const auto entries = entries_of({
        make("dep", MemoryCategory::Fact, MemoryStatus::Deprecated, {}, 9),
        make("fix", MemoryCategory::Fact, MemoryStatus::NeedsFix, {}, 0),
        make("work-used", MemoryCategory::Fact, MemoryStatus::Working, {}, 4),
        make("work-new", MemoryCategory::Fact, MemoryStatus::Working, {}, 0),
        learned("learned-1"),
        learned("learned-2", 1),
    });
    // Rule 1 takes "dep" in spite of its 9 uses. Rule 2 allows one of the two learned commands and
    // takes "learned-1", which has fewer uses. Four entries are left for the overall cap of 2.
    auto report = plan_maintenance(entries, {1, 2, true});
    ASSERT_EQ(report.actions.size(), 4u);
    EXPECT_EQ(report.actions[0], (MaintenanceAction{"dep", "archive", std::string(kReasonDeprecated)}));
    EXPECT_EQ(report.actions[1], (MaintenanceAction{"learned-1", "archive", std::string(kReasonAutoLearned)}));
    // 6 entries, 2 chosen, cap 2: the two working entries with the fewest uses go; needs_fix goes last.
    EXPECT_EQ(report.actions[2], (MaintenanceAction{"work-new", "archive", std::string(kReasonActive)}));
    EXPECT_EQ(report.actions[3], (MaintenanceAction{"learned-2", "archive", std::string(kReasonActive)}));
    // Planning only lists the actions; applied becomes true in a run of apply_maintenance.
    EXPECT_FALSE(report.applied);
    EXPECT_EQ(report.active_before, 6u);

    // With rule 1 off, deprecated entries count as active and go first under the overall cap.
    auto off = plan_maintenance(entries, {std::nullopt, 5, false});
    // One of six entries exceeds the cap of 5. "dep" goes although it has the most uses, so status
    // is compared before uses here.
    EXPECT_EQ(off.actions, (std::vector<MaintenanceAction>{{"dep", "archive", std::string(kReasonActive)}}));
}

TEST(Maintenance, PushIgnoresANameChosenBefore) {
    MaintenanceReport report;
    std::set<std::string, std::less<>> chosen;
    // Both calls share the report and the set of chosen names. The second adds nothing, so the
    // reason of the earlier rule stands.
    push_maintenance_action(report, chosen, "x", kReasonDeprecated);
    push_maintenance_action(report, chosen, "x", kReasonActive);
    EXPECT_EQ(report.actions, (std::vector<MaintenanceAction>{{"x", "archive", std::string(kReasonDeprecated)}}));
}

TEST(Maintenance, ApplyArchivesUntilTheFirstFailure) {
    test::TempDir dir("orvik-memory");
    const MemoryRoot root{dir.path(), "memory"};
    auto index = MemoryIndex::load(root);
    // A run with nothing to archive is a success and still reports itself as applied.
    auto empty = index.apply_maintenance({20, std::nullopt, true});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->applied);
    EXPECT_EQ(empty->archived_count, 0u);
    for (const char* name : {"a", "b", "c", "d"}) {
        // Only "c" goes to the scripts folder, so replacing that folder breaks the run at the
        // third entry and leaves "d" in facts as the one after the failure.
        const auto category = std::string_view(name) == "c" ? MemoryCategory::Script : MemoryCategory::Fact;
        ASSERT_TRUE(index.save(make(name, category, MemoryStatus::Deprecated, {})));
    }
    // The third entry's folder turns into a link, which is never followed.
    std::filesystem::rename(dir.path() / "memory/scripts", dir.path() / "moved");
    std::filesystem::create_directory_symlink(dir.path() / "moved", dir.path() / "memory/scripts");
    // With both caps off only the rule for deprecated entries acts, and it covers all four.
    auto failed = index.apply_maintenance({std::nullopt, std::nullopt, true});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("it is a symbolic link"), std::string::npos) << failed.error();
    // What was archived before the failure stays archived and has left the index. The failing
    // entry and the one after it keep their place in the index and their files, so index and disk
    // still agree.
    EXPECT_FALSE(index.find("a"));
    EXPECT_FALSE(index.find("b"));
    EXPECT_TRUE(index.find("c"));
    EXPECT_TRUE(index.find("d"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "memory/_archived/b.md"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "memory/facts/d.md"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "moved/c.md"));
}

}  // namespace
}  // namespace orvik::memory
