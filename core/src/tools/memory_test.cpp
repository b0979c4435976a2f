// The six memory tools over a real store: results, not-found answers, argument errors and what lands on disk.
#include "tools/memory.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "memory/store.hpp"
#include "support/temp_dir.hpp"
#include "support/tools/test_project.hpp"
#include "tool/registry.hpp"
#include "trace/capture_sink.hpp"
#include "util/dates.hpp"

namespace orvik::tools {
namespace {

using nlohmann::json;
using test::error_text;

class MemoryToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto tool : std::initializer_list<tool::ToolPtr>{
                 std::make_shared<MemoryReadTool>(store), std::make_shared<MemoryWriteTool>(store),
                 std::make_shared<MemoryGrepTool>(store), std::make_shared<MemoryEditTool>(store),
                 std::make_shared<MemoryStatusTool>(store), std::make_shared<MemoryMaintenanceTool>(store)}) {
            ASSERT_TRUE(tool::register_tool(registry, tool));
        }
    }
    Result<json> call(std::string_view name, json arguments) {
        return (*registry.get(name))->execute(std::move(arguments), tool::ToolContext{});
    }
    // As the executor runs it: the schema check first.
    Result<json> checked(std::string_view name, json arguments) {
        if (auto valid = registry.validate_tool_arguments(name, arguments); !valid)
            return std::unexpected(valid.error());
        return call(name, std::move(arguments));
    }
    json write(std::string name, std::string description, std::string category = "fact", json extra = json::object()) {
        json args = {{"name", name}, {"description", description}, {"category", category}, {"body", "body " + name}};
        args.update(extra);
        return *call("MemoryWrite", args);
    }
    std::string file(const std::string& relative) const { return orvik::test::read_file(root.path() / relative); }

    orvik::test::TempDir root{"orvik-memory"};
    std::shared_ptr<memory::MemoryStore> store = memory::MemoryStore::open({root.path(), "mem"});
    tool::ToolRegistry registry;
};

TEST_F(MemoryToolsTest, DefinitionsAliasesAndConcurrency) {
    const std::pair<const char*, const char*> names[] = {
        {"MemoryRead", "memory_read"}, {"MemoryWrite", "memory_write"},   {"MemoryGrep", "memory_grep"},
        {"MemoryEdit", "memory_edit"}, {"MemoryStatus", "memory_status"}, {"MemoryMaintenance", "memory_maintenance"}};
    for (const auto& [name, alias] : names) {
        auto tool = *registry.get(alias);
        EXPECT_EQ(tool->definition().name, name);
        const bool safe = std::string_view(name) == "MemoryRead" || std::string_view(name) == "MemoryGrep";
        EXPECT_EQ(tool->is_concurrency_safe(json::object()), safe) << name;
        EXPECT_TRUE((*tool->check_permission(json{{"apply", true}}, tool::ToolContext{}))
                        .is<tool::PermissionDecision::Allow>());
    }
    EXPECT_EQ((*registry.get("MemoryWrite"))->definition().input_schema.json()["required"],
              (json{"name", "description", "category", "body"}));
}

TEST_F(MemoryToolsTest, WriteThenReadCountsTheUse) {
    EXPECT_EQ(write("Build", "How to build", "command", {{"tags", {"make", 3, nullptr, "ci"}}, {"confidence", "high"}}),
              (json{{"name", "Build"}, {"status", "written"}}));
    const auto today = util::today_utc_date();
    auto read = call("memory_read", {{"name", "Build"}});
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(*read, (json{{"name", "Build"},
                           {"description", "How to build"},
                           {"category", "command"},
                           {"tags", {"make", "ci"}},
                           {"created", today},
                           {"updated", today},
                           {"status", "working"},
                           {"times_used", 0},
                           {"confidence", "high"},
                           {"related", json::array()},
                           {"source_session", nullptr},
                           {"body", "body Build"}}));
    auto again = call("MemoryRead", {{"name", "Build"}});
    EXPECT_EQ((*again)["times_used"], 1);
    EXPECT_NE(file("mem/commands/build.md").find("times_used: 2\n"), std::string::npos);
    EXPECT_EQ((*call("MemoryRead", {{"name", "build"}})), (json{{"error", "memory 'build' not found"}}));
}

// Counting a read rewrites the entry; on a full disk or a read-only memory
// folder that write failed the read itself. Runs in a child with its own mount
// namespace, where a small tmpfs can fill up and be made read-only.
TEST(MemoryReadCount, AFailedWriteOfTheCountLeavesTheReadASuccess) {
    orvik::test::TempDir root{"orvik-memory-full"};
    enum Outcome { Passed = 0, Skipped = 77, SetUpFailed, ReadFailed, NoWarning };
    const auto child = [&]() -> int {
        if (::unshare(CLONE_NEWNS) != 0) return Skipped;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Skipped;
        if (::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=64k") != 0) return Skipped;
        auto store = memory::MemoryStore::open({root.path(), "mem"});
        tool::ToolRegistry registry;
        if (!tool::register_tool(registry, std::make_shared<MemoryReadTool>(store)) ||
            !tool::register_tool(registry, std::make_shared<MemoryWriteTool>(store)))
            return SetUpFailed;
        const auto call = [&](std::string_view name, json arguments) {
            return (*registry.get(name))->execute(std::move(arguments), tool::ToolContext{});
        };
        if (!call("MemoryWrite", {{"name", "deploy"}, {"description", "how"}, {"category", "fact"}, {"body", "steps"}}))
            return SetUpFailed;
        {
            std::ofstream fill(root.path() / "fill", std::ios::binary);
            const std::string block(4096, '\0');
            while (fill.write(block.data(), std::streamsize(block.size())) && fill.flush()) {
            }
        }
        for (const bool read_only : {false, true}) {
            if (read_only && ::mount(nullptr, root.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") != 0)
                return SetUpFailed;
            trace::CaptureSink sink;
            auto read = call("MemoryRead", {{"name", "deploy"}});
            if (!read || !read->contains("body") || (*read)["body"] != "steps") return ReadFailed;
            const auto warning = sink.find("could not record the memory read", trace::Level::Warn);
            if (!warning || !warning->field("error")) return NoWarning;
        }
        return Passed;
    };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(child());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == Skipped) GTEST_SKIP() << "no mount namespace with a tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), Passed);
}

TEST_F(MemoryToolsTest, WriteAnswersWithTheNameItStored) {
    write("Deploy", "Deploy steps");
    auto merged =
        call("MemoryWrite",
             {{"name", "deploy-v2"}, {"description", "DEPLOY STEPS"}, {"category", "fact"}, {"body", "more"}});
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, (json{{"name", "Deploy"}, {"status", "written"}}));
    EXPECT_EQ((*call("MemoryRead", {{"name", (*merged)["name"]}}))["body"], "body Deploy\n\n---\n\nmore");
}

TEST_F(MemoryToolsTest, ArgumentErrors) {
    const struct {
        const char* tool;
        json arguments;
        const char* error;
    } cases[] = {
        {"MemoryWrite", {{"category", "fact"}}, "validation error: missing name"},
        {"MemoryWrite", {{"name", "x"}}, "validation error: missing category"},
        {"MemoryWrite",
         {{"name", "x"}, {"category", "Fact"}, {"status", "Working"}},
         "validation error: unknown status: Working"},
        {"MemoryWrite", {{"name", "x"}, {"category", ""}}, "validation error: unknown category: "},
        {"MemoryRead", json::object(), "validation error: missing `name`"},
        {"MemoryEdit", {{"body", "b"}}, "validation error: missing name"},
        {"MemoryGrep", json::object(), "validation error: missing query"},
        {"MemoryStatus", {{"status", "working"}}, "validation error: missing name"},
        {"MemoryStatus", {{"name", "x"}}, "validation error: missing status"},
        {"MemoryStatus", {{"name", "x"}, {"status", "Deprecated"}}, "validation error: unknown status: Deprecated"},
        {"MemoryMaintenance",
         {{"max_active_entries", -1}},
         "validation error: `max_active_entries` must be a non-negative integer"},
        {"MemoryMaintenance",
         {{"max_active_entries", 2.5}},
         "validation error: `max_active_entries` must be a non-negative integer"},
        {"MemoryMaintenance",
         {{"max_auto_learned_commands", "20"}},
         "validation error: `max_auto_learned_commands` must be a non-negative integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(call(c.tool, c.arguments)), c.error) << c.tool << c.arguments;
    EXPECT_FALSE(std::filesystem::exists(root.path() / "mem/MEMORY.md"));
}

TEST_F(MemoryToolsTest, WriteWithOnlyNameAndCategory) {
    ASSERT_TRUE(call("MemoryWrite", {{"name", "bare"}, {"category", "fact"}, {"status", 3}, {"tags", "single"}}));
    auto read = *call("MemoryRead", {{"name", "bare"}});
    EXPECT_EQ(read["description"], "");
    EXPECT_EQ(read["body"], "");
    EXPECT_EQ(read["status"], "working");
    EXPECT_EQ(read["tags"], json::array());
    EXPECT_EQ(read["confidence"], nullptr);
}

TEST_F(MemoryToolsTest, EditReplacesTheBodyAndStampsToday) {
    write("note", "a note");
    ASSERT_TRUE(call("MemoryRead", {{"name", "note"}}));  // updated becomes Unix seconds
    auto edited = call("MemoryEdit", {{"name", "note"}, {"body", ""}});
    EXPECT_EQ(*edited, (json{{"name", "note"}, {"status", "updated"}}));
    auto read = *call("MemoryRead", {{"name", "note"}});
    EXPECT_EQ(read["body"], "");
    EXPECT_EQ(read["updated"], util::today_utc_date());
    EXPECT_EQ(read["times_used"], 1);
    EXPECT_EQ(*call("MemoryEdit", {{"name", "Note"}, {"body", "x"}}), (json{{"error", "memory 'Note' not found"}}));
}

TEST_F(MemoryToolsTest, StatusChangesOnlyTheStatus) {
    write("note", "a note");
    const auto before = file("mem/facts/note.md");
    EXPECT_EQ(*call("MemoryStatus", {{"name", "note"}, {"status", "deprecated"}}),
              (json{{"name", "note"}, {"new_status", "deprecated"}, {"status", "updated"}}));
    auto after = file("mem/facts/note.md");
    EXPECT_NE(after.find("status: deprecated\n"), std::string::npos);
    after.replace(after.find("deprecated"), 10, "working");
    EXPECT_EQ(after, before);
    EXPECT_EQ(*call("MemoryStatus", {{"name", "none"}, {"status", "working"}}),
              (json{{"error", "memory 'none' not found"}}));
}

TEST_F(MemoryToolsTest, GrepRowsUseCapitalisedCategories) {
    write("cache", "Build cache", "fact", {{"tags", {"build-cache"}}});
    write("notes", "other", "workflow", {{"body", "Run the BUILD first"}});
    write("elsewhere", "unrelated");
    auto found = *call("MemoryGrep", {{"query", "build"}});
    EXPECT_EQ(
        found,
        (json{{"count", 2},
              {"results",
               {{{"category", "Fact"}, {"description", "Build cache"}, {"name", "cache"}, {"tags", {"build-cache"}}},
                {{"category", "Workflow"}, {"description", "other"}, {"name", "notes"}, {"tags", json::array()}}}}}));
    EXPECT_EQ((*call("MemoryGrep", {{"query", ""}}))["count"], 3);
}

TEST_F(MemoryToolsTest, MaintenanceDryRunAndApply) {
    write("old", "old", "fact", {{"status", "deprecated"}});
    for (int i = 0; i < 3; ++i) {
        write("learned-" + std::to_string(i), "learned " + std::to_string(i), "command", {{"tags", {"auto-learned"}}});
    }
    auto dry = checked("MemoryMaintenance", json::object());
    ASSERT_TRUE(dry) << error_text(dry);
    EXPECT_EQ(*dry, (json{{"actions", {{{"action", "archive"}, {"name", "old"}, {"reason", "status is deprecated"}}}},
                          {"active_before", 4},
                          {"applied", false},
                          {"archived_count", 0}}));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "mem/facts/old.md"));
    // Null switches the cap off, and passes the schema check.
    auto off = checked("MemoryMaintenance", {{"max_auto_learned_commands", nullptr}, {"archive_deprecated", false}});
    EXPECT_FALSE((*call("MemoryMaintenance", {{"apply", "true"}}))["applied"]);  // a string is a dry run
    ASSERT_TRUE(off) << error_text(off);
    EXPECT_EQ((*off)["actions"], json::array());
    auto applied = checked("MemoryMaintenance", {{"apply", true}, {"max_auto_learned_commands", 0}});
    ASSERT_TRUE(applied) << error_text(applied);
    EXPECT_EQ((*applied)["archived_count"], 4);
    EXPECT_TRUE((*applied)["applied"]);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "mem/_archived/old.md"));
    EXPECT_EQ(file("mem/MEMORY.md"), "");
}

// What the model writes is kept for later sessions: its secrets never reach the file.
TEST_F(MemoryToolsTest, WriteAndEditMaskSecretsAndCountThem) {
    const std::string key = "ghp_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7c";
    auto written = call("MemoryWrite", {{"name", "Geocoder"},
                                        {"description", "geocoder setup"},
                                        {"category", "fact"},
                                        {"tags", {"maps"}},
                                        {"body", "export GITHUB_PAT=" + key + "\nthen run make\npassword: Hy6tRe4Wq"}});
    ASSERT_TRUE(written) << error_text(written);
    EXPECT_EQ(*written, (json{{"name", "Geocoder"}, {"status", "written"}, {"masked", 2}}));
    const std::string stored = file("mem/facts/geocoder.md");
    EXPECT_EQ(stored.find(key), std::string::npos) << stored;
    EXPECT_EQ(stored.find("Hy6tRe4Wq"), std::string::npos) << stored;
    EXPECT_NE(stored.find("then run make"), std::string::npos) << stored;

    auto edited = call("MemoryEdit", {{"name", "Geocoder"}, {"body", "curl -H 'Authorization: Bearer " + key + "'"}});
    ASSERT_TRUE(edited) << error_text(edited);
    EXPECT_EQ(*edited, (json{{"name", "Geocoder"}, {"status", "updated"}, {"masked", 1}}));
    EXPECT_EQ(file("mem/facts/geocoder.md").find(key), std::string::npos);
    auto plain = call("MemoryEdit", {{"name", "Geocoder"}, {"body", "run make"}});
    EXPECT_EQ(*plain, (json{{"name", "Geocoder"}, {"status", "updated"}}));
}

}  // namespace
}  // namespace orvik::tools
