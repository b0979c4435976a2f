// The memory runtime: where the memory lives, the start-up maintenance and its events, and the hooks' text helpers.
#include "frontend/memory_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "memory/entry_file.hpp"
#include "support/temp_dir.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::frontend {
namespace {

namespace fs = std::filesystem;

// Runs the memory functions on temporary project folders and the text helpers on literal inputs.
// Start-up tests write entry files straight to disk with put_entry and make, so the store meets
// them as if an earlier session had left them. Maintenance runs in the background, so these tests
// call get(), which waits for it, before they look at its events or at what it archived.
void put_entry(const fs::path& root, const memory::MemoryEntry& e) {
    const auto dir = root / memory::category_dir(e.category);
    fs::create_directories(dir);
    std::ofstream(dir / (memory::memory_slug(e.name) + ".md")) << *memory::render_memory_file(e);
}

memory::MemoryEntry make(std::string name, memory::MemoryCategory category, memory::MemoryStatus status,
                         std::vector<std::string> tags = {}) {
    memory::MemoryEntry e;
    e.name = std::move(name);
    // Reads e.name because the parameter `name` has already been moved from.
    e.description = "d " + e.name;
    e.category = category;
    e.status = status;
    e.tags = std::move(tags);
    e.created = e.updated = "100";
    return e;
}

TEST(MemoryRuntime, RootDirectory) {
    auto with_project = memory_root_dir(fs::path("/work/app"));
    ASSERT_TRUE(with_project);
    EXPECT_EQ(with_project->path(), "/work/app/.orvik/memory");
    auto without = memory_root_dir(std::nullopt);
    ASSERT_TRUE(without);
    // The expected path is built from XDG_CONFIG_HOME, so the test environment must set it.
    EXPECT_EQ(without->path(), fs::path(std::getenv("XDG_CONFIG_HOME")) / "orvik/memory");
}

// Lays out 24 entries: three deprecated facts and 21 auto-learned commands, one above the cap of
// 20. Maintenance should archive 3 + 1 = 4 and leave the rest.
TEST(MemoryRuntime, StartupMaintenanceArchivesAndSaysSo) {
    orvik::test::TempDir project;
    const auto root = project.path() / ".orvik/memory";
    for (const char* name : {"a", "b", "c"})
        put_entry(root, make(name, memory::MemoryCategory::Fact, memory::MemoryStatus::Deprecated));
    for (int i = 0; i < 21; ++i) {
        auto e = make("learned-" + std::to_string(i), memory::MemoryCategory::Command, memory::MemoryStatus::Working,
                      {"auto-learned", "bash"});
        // Only learned-7 was never used, which makes it the one command that goes when the cap is
        // applied.
        e.times_used = i == 7 ? 0 : 1;
        put_entry(root, e);
    }
    // The sink must exist before the store opens, or events of the background run could be missed.
    trace::CaptureSink sink;
    auto store = open_memory_store(project.path());
    ASSERT_TRUE(store);
    // The maintenance runs while start-up goes on; the first operation waits for it.
    EXPECT_FALSE((*store)->get("learned-7"));
    auto event = sink.find("memory maintenance archived stale entries", trace::Level::Info);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->target, "orvik_agent::frontend::memory_runtime");
    // Three deprecated facts plus learned-7; every planned entry was archived, so both fields
    // agree.
    EXPECT_EQ(*event->field("archived_count"), 4);
    EXPECT_EQ(*event->field("candidates"), 4);
    EXPECT_TRUE(fs::exists(root / "_archived/learned-7.md"));
    EXPECT_TRUE((*store)->get("learned-8"));

    // The second start finds 20 commands, exactly at the cap, and no deprecated facts. Its plan is
    // empty, so it must trace nothing.
    sink.clear();
    auto again = open_memory_store(project.path());
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->get("learned-8"));
    EXPECT_TRUE(sink.events().empty());
}

TEST(MemoryRuntime, AnEarlyLoadWritesNothingUntilTheRuntimeTakesItOver) {
    orvik::test::TempDir bare;
    EXPECT_FALSE(start_loading_memory(bare.path()));
    EXPECT_FALSE(fs::exists(bare.path() / ".orvik"));  // nothing created for a memory that is not there

    orvik::test::TempDir project;
    const auto root = project.path() / ".orvik/memory";
    put_entry(root, make("old", memory::MemoryCategory::Fact, memory::MemoryStatus::Deprecated));
    put_entry(root, make("kept", memory::MemoryCategory::Fact, memory::MemoryStatus::Working));
    {
        // Given up (the trust prompt cancelled, start-up failed): nothing archived.
        auto abandoned = start_loading_memory(project.path());
        // The store must really have been opened here; otherwise the check after the block would
        // prove nothing.
        ASSERT_TRUE(abandoned);
    }
    // The deprecated entry is still in its category folder, since only begin() would have archived
    // it.
    EXPECT_TRUE(fs::exists(root / "facts/old.md"));

    orvik::test::TempDir other;
    put_entry(other.path() / ".orvik/memory", make("theirs", memory::MemoryCategory::Fact, memory::MemoryStatus::Working));
    auto elsewhere = open_memory_store(project.path(), start_loading_memory(other.path()));
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE((*elsewhere)->get("theirs"));  // another project's load is not taken

    // Opening `elsewhere` ran this project's maintenance and archived "old", so the entry is
    // written again for the takeover to find.
    put_entry(root, make("old", memory::MemoryCategory::Fact, memory::MemoryStatus::Deprecated));
    auto started = start_loading_memory(project.path());
    // The address is noted before the pointer is moved away, to show later that the very same
    // store came back and not a second one for the same folder.
    const auto* raw = started.get();
    auto store = open_memory_store(project.path(), std::move(started));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get(), raw);
    EXPECT_TRUE((*store)->get("kept"));
    EXPECT_FALSE((*store)->get("old"));  // the start-up maintenance ran once taken over
}

TEST(MemoryRuntime, FailedStartupMaintenanceIsAWarning) {
    orvik::test::TempDir project;
    const auto root = project.path() / ".orvik/memory";
    put_entry(root, make("old", memory::MemoryCategory::Fact, memory::MemoryStatus::Deprecated));
    // A plain file named _archived keeps the archive folder from being created, so applying the
    // plan fails while loading still works.
    project.write(".orvik/memory/_archived", "a file where the folder belongs");
    trace::CaptureSink sink;
    auto store = open_memory_store(project.path());
    ASSERT_TRUE(store);
    // The failed run leaves the deprecated entry in place and the store usable.
    EXPECT_TRUE((*store)->get("old"));
    const auto events = sink.events();
    // Exactly one event: the warning, with no archive notice beside it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, trace::Level::Warn);
    EXPECT_TRUE(events[0].message.starts_with("memory maintenance failed: ")) << events[0].message;
}

TEST(MemoryRuntime, Fnv1a64Hex) {
    EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
    // One round of the loop: the starting value XOR 0x61, times the prime, modulo 2^64.
    EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

TEST(MemoryRuntime, PreferenceCues) {
    for (auto text :
         {"I Prefer tabs", "Remembering the flags", "ALWAYS use -j4", "\u4EE5\u540E\u7528\u4E2D\u6587\u56DE\u7B54"}) {
        EXPECT_TRUE(has_preference_cue(text)) << text;
    }
    // "refer" guards against a cue shortened by a letter, and the empty text against a match on
    // nothing.
    for (auto text : {"refer to the docs", "hello", ""}) EXPECT_FALSE(has_preference_cue(text)) << text;
}

TEST(MemoryRuntime, ReusableLearning) {
    // Each pair is a text and the learning expected from it. Among them are a heading with Windows
    // line endings, a section stopped by "Notes:", a subheading kept as the first line, and a
    // repeated heading that becomes content because the first one wins.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"Done.\n## Reusable learning\n- build with make\n- run tests with -v\n## Next steps\n- none",
         "- build with make\n- run tests with -v"},
        {"Reusable learning:\n### Commands\n- x\n## Other", "### Commands\n- x"},
        {"# REUSABLE LEARNING #\r\n- a\r\nNotes:\n- b", "- a"},
        {"**Reusable learning**\n- a", std::nullopt},
        {"## Reusable learning\n", std::nullopt},
        {"## Reusable learning\n\n## Next\n- x", std::nullopt},
        {"## Reusable learning\n## Reusable learning\n- second", "## Reusable learning\n- second"},
        {"no heading", std::nullopt},
    };
    for (const auto& [text, learning] : cases) EXPECT_EQ(extract_reusable_learning(text), learning) << text;
}

TEST(MemoryRuntime, SubagentResults) {
    EXPECT_TRUE(is_subagent_result({"1", "subagent", "text", false}));
    EXPECT_TRUE(is_subagent_result({"1", "Other", {{"kind", "subagent"}}, false}));
    EXPECT_TRUE(is_subagent_result({"1", "Other", {{"agent_id", nullptr}}, false}));
    // The name is compared with its case, so "Subagent" alone is not enough, and this content has
    // neither `kind` nor `agent_id`.
    EXPECT_FALSE(is_subagent_result({"1", "Subagent", {{"final_text", "x"}}, false}));
    EXPECT_FALSE(is_subagent_result({"1", "Other", {{"kind", 1}}, false}));
}

TEST(MemoryRuntime, ErrorPayloadIsPrettyWithSortedKeys) {
    // `message` is given before `kind` but printed after it, which shows that the order comes from
    // sorting and not from insertion.
    EXPECT_EQ(error_payload_text({{"error", {{"message", "boom"}, {"kind", "execution_error"}}}}),
              "{\n  \"error\": {\n    \"kind\": \"execution_error\",\n    \"message\": \"boom\"\n  }\n}");
}

TEST(MemoryRuntime, ReminderSourceMarksNeedsFix) {
    orvik::test::TempDir dir;
    // Opened directly and not through open_memory_store, so no start-up maintenance is involved.
    auto store = memory::MemoryStore::open({dir.path(), "mem"});
    auto fix = make("deploy-notes", memory::MemoryCategory::Workflow, memory::MemoryStatus::NeedsFix);
    fix.body = "body";
    ASSERT_TRUE(store->save(fix));
    // The query has a space where the name has a hyphen, so the search must match on words and not
    // on the literal name.
    auto found = memory_source(store)->search_relevant("deploy notes", 5, 0.1);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].name, "deploy-notes");
    EXPECT_EQ((*found)[0].category, runtime::MemoryCategory::Workflow);
    EXPECT_TRUE((*found)[0].needs_fix);
    EXPECT_EQ((*found)[0].body, "body");
}

}  // namespace
}  // namespace orvik::frontend
