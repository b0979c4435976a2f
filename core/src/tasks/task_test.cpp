// The task record: byte-exact file layout, the strict reader, the loader's skip rules, refused ids, ids.
#include "tasks/task.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tasks/task_file.hpp"
#include "tasks/task_id.hpp"
#include "util/owned_dir.hpp"

namespace orvik::tasks {
namespace {

namespace fs = std::filesystem;

Task todo(std::string id = "task_18f0a1b2c3d4e5f6") {
    Task task;
    task.id = std::move(id);
    task.subject = "Write docs";
    task.description = "Explain the store";
    return task;
}

// Comparing whole strings fixes the key order, the two-space indent, empty lists on one line and
// the lack of a final newline.
TEST(TaskFile, LayoutIsByteExact) {
    EXPECT_EQ(task_file_text(todo()),
              "{\n"
              "  \"id\": \"task_18f0a1b2c3d4e5f6\",\n"
              "  \"subject\": \"Write docs\",\n"
              "  \"description\": \"Explain the store\",\n"
              "  \"status\": \"Pending\",\n"
              "  \"blocked_by\": [],\n"
              "  \"blocks\": []\n"
              "}");

    // With just `output` set, it lands after `blocks`, and the other optionals leave no key
    // behind, not even a null.
    Task done = todo();
    done.status = TaskStatus::Completed;
    done.output = "ok";
    EXPECT_EQ(task_file_text(done),
              "{\n"
              "  \"id\": \"task_18f0a1b2c3d4e5f6\",\n"
              "  \"subject\": \"Write docs\",\n"
              "  \"description\": \"Explain the store\",\n"
              "  \"status\": \"Completed\",\n"
              "  \"blocked_by\": [],\n"
              "  \"blocks\": [],\n"
              "  \"output\": \"ok\"\n"
              "}");

    // Every optional is set here, which pins their order relative to each other.
    Task full = todo("agent-1");
    // The quote and backslash must come out escaped, while the non-ASCII characters stay as raw
    // UTF-8.
    full.subject = "Quote \" back\\slash \u00e9\u4e2d";
    full.description = "line\nnext\ttab\x01";
    full.status = TaskStatus::InProgress;
    full.blocked_by = {"a", "b"};
    full.blocks = {"c"};
    full.output = "out";
    full.kind = "subagent";
    full.agent_id = "agent-1";
    full.agent_type = "Explore";
    full.worktree_path = "/w/t";
    full.error = "cancelled";
    EXPECT_EQ(task_file_text(full),
              "{\n"
              "  \"id\": \"agent-1\",\n"
              "  \"subject\": \"Quote \\\" back\\\\slash \u00e9\u4e2d\",\n"
              "  \"description\": \"line\\nnext\\ttab\\u0001\",\n"
              "  \"status\": \"InProgress\",\n"
              "  \"blocked_by\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"blocks\": [\n"
              "    \"c\"\n"
              "  ],\n"
              "  \"output\": \"out\",\n"
              "  \"kind\": \"subagent\",\n"
              "  \"agent_id\": \"agent-1\",\n"
              "  \"agent_type\": \"Explore\",\n"
              "  \"worktree_path\": \"/w/t\",\n"
              "  \"error\": \"cancelled\"\n"
              "}");
    // Reading the text back must restore an equal task, so no field may be lost or altered on the
    // way.
    auto back = parse_task_text(task_file_text(full));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full);
}

// The JSON value orders its keys alphabetically, unlike the file text, which starts with `id`. The
// two forms are therefore not interchangeable where bytes matter.
TEST(TaskFile, JsonValueHasSortedKeysAndNoAbsentOptionals) {
    Task task = todo();
    task.status = TaskStatus::InProgress;
    task.output = "x";
    EXPECT_EQ(task_json(task).dump(),
              R"({"blocked_by":[],"blocks":[],"description":"Explain the store","id":"task_18f0a1b2c3d4e5f6",)"
              R"("output":"x","status":"InProgress","subject":"Write docs"})");
}

TEST(TaskStatusNames, BothFormsRoundTrip) {
    for (auto status : {TaskStatus::Pending, TaskStatus::InProgress, TaskStatus::Completed, TaskStatus::Failed,
                        TaskStatus::Cancelled, TaskStatus::Deleted}) {
        // A failed lookup holds an error and compares unequal to any status, so no separate
        // success check is needed.
        EXPECT_EQ(status_from_name(status_name(status)), status);
        EXPECT_EQ(status_from_tool_name(status_tool_name(status)), status);
    }
    EXPECT_EQ(status_tool_name(TaskStatus::InProgress), "in_progress");
    // The two spellings are kept apart: the file reader refuses the tool form, and the tool reader
    // below refuses the file form.
    EXPECT_EQ(status_from_name("in_progress").error(),
              "unknown variant `in_progress`, expected one of `Pending`, `InProgress`, `Completed`, `Failed`, "
              "`Cancelled`, `Deleted`");
    EXPECT_FALSE(status_from_tool_name("Pending"));
    EXPECT_TRUE(is_finished(TaskStatus::Deleted));
    EXPECT_FALSE(is_finished(TaskStatus::InProgress));
}

// An unclosed object ending in a comma; each user appends the status, the lists and the closing
// brace.
constexpr std::string_view kHead = R"({"id": "t1", "subject": "s", "description": "d", )";

// Covers a wrong status spelling, a missing or null list, wrong value types, a repeated key,
// content after the object, a byte order mark, invalid UTF-8 and a non-object root. Trailing
// whitespace and a different key order still load.
TEST(TaskFile, ReaderAcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {std::string(kHead) + R"("status": "InProgress", "blocked_by": [], "blocks": []})", true},
        {std::string(kHead) + R"("status": "in_progress", "blocked_by": [], "blocks": []})", false},
        {std::string(kHead) + R"("status": "Pending", "blocked_by": []})", false},
        {std::string(kHead) + R"("status": "Pending", "blocked_by": null, "blocks": []})", false},
        {std::string(kHead) + R"("status": "Pending", "blocked_by": [1], "blocks": []})", false},
        {std::string(kHead) + R"("status": "Pending", "blocked_by": [], "blocks": [], "output": 5})", false},
        {std::string(kHead) + R"("status": "Pending", "blocked_by": [], "blocks": [], "subject": "again"})", false},
        {std::string(kHead) + R"("status": "Pending", "blocked_by": [], "blocks": []} {})", false},
        {std::string(kHead) + R"("status": "Pending", "blocked_by": [], "blocks": []} x)", false},
        {std::string(kHead) + "\"status\": \"Pending\", \"blocked_by\": [], \"blocks\": []}\n\n\t \r\n", true},
        {"\xEF\xBB\xBF" + std::string(kHead) + R"("status": "Pending", "blocked_by": [], "blocks": []})", false},
        {std::string(kHead) + "\"status\": \"Pending\", \"blocked_by\": [\"\xff\"], \"blocks\": []}", false},
        {R"(["not", "an", "object"])", false},
        {R"({"status": "Pending", "subject": "s", "blocks": [], "blocked_by": [], "description": "d", "id": "t"})",
         true},
    };
    for (const auto& c : cases) {
        auto task = parse_task_text(c.text);
        EXPECT_EQ(task.has_value(), c.loads) << c.text;
    }
}

// The unknown key holds a nested value, so the reader must pass over all of it and still find the
// keys that follow.
TEST(TaskFile, UnknownKeysAndNullOptionalsAreDropped) {
    auto task = parse_task_text(std::string(kHead) +
                                R"("status": "Pending", "blocked_by": ["x"], "blocks": [], "priority": {"a": [1]},)"
                                R"( "output": null, "error": "boom"})");
    ASSERT_TRUE(task) << task.error();
    EXPECT_FALSE(task->output);
    EXPECT_EQ(task->error, "boom");
    EXPECT_EQ(task->blocked_by, std::vector<std::string>{"x"});
    // Dropped keys do not come back on writing: loading and saving a file removes what the reader
    // ignored.
    const auto text = task_file_text(*task);
    EXPECT_EQ(text.find("priority"), std::string::npos);
    EXPECT_EQ(text.find("output"), std::string::npos);
}

// Gives each test its own project with the task folder open. `dir` is declared after `project`, so
// it is destroyed first, before the temporary directory it points into.
class TaskFolder : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = util::open_owned_dir(project.path(), ".orvik/tasks", true);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // unopened descriptor.
        ASSERT_TRUE(opened) << opened.error();
        dir = std::move(*opened);
    }
    fs::path folder() const { return project.path() / ".orvik/tasks"; }

    test::TempDir project;
    util::UniqueFd dir;
};

TEST_F(TaskFolder, LoaderSkipsEverythingButTaskFiles) {
    const std::string valid = task_file_text(todo("task_1"));
    project.write(".orvik/tasks/old.json", valid);
    // All but bad.json hold a valid task, so the name alone rules them out: the suffix is
    // case-sensitive and needs something before it.
    for (const char* name : {"notes.txt", "a.JSON", "README", ".json", "bad.json"})
        project.write(fs::path(".orvik/tasks") / name, name == std::string_view("bad.json") ? "{" : valid);
    fs::create_directory(folder() / "x.json");
    test::TempDir outside;
    // The link target is a valid task outside the folder; following it would add a second task
    // with the id "linked".
    fs::create_symlink(outside.write("t.json", task_file_text(todo("linked"))), folder() / "link.json");
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did so
    // would hang here.
    ASSERT_EQ(::mkfifo((folder() / "fifo.json").c_str(), 0600), 0);

    auto tasks = load_task_files(dir.get());
    ASSERT_EQ(tasks.size(), 1u);
    // The file name is not compared with the id.
    EXPECT_EQ(tasks[0], todo("task_1"));
    EXPECT_FALSE(load_task_file(dir.get(), "missing.json"));
}

TEST_F(TaskFolder, SaveReplacesWholeAndLeavesNoTempFile) {
    Task task = todo("task_1");
    ASSERT_TRUE(save_task_file(dir.get(), task));
    task.status = TaskStatus::Failed;
    task.error = "boom";
    ASSERT_TRUE(save_task_file(dir.get(), task));
    EXPECT_EQ(test::read_file(folder() / "task_1.json"), task_file_text(task));
    // The directory iterator also lists dotfiles, so a hidden temporary file would raise the count
    // above 1.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

    // The result has two layers: the call itself succeeds, and the false inside says that no file
    // was created because one exists. The pending task passed in differs from the stored failed
    // one, so an overwrite would show below.
    auto created = create_task_file(dir.get(), todo("task_1"));
    ASSERT_TRUE(created);
    EXPECT_FALSE(*created);
    EXPECT_EQ(test::read_file(folder() / "task_1.json"), task_file_text(task));
}

TEST_F(TaskFolder, RefusesIdsThatAreNoPlainFileName) {
    // The explicit length 5 keeps the embedded NUL and the x after it; without it the string would
    // end at "nul", a plain name.
    const std::vector<std::string> refused = {"", ".", "..", "a/b", "../up", "a\\b", "c:d", std::string("nul\0x", 5)};
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(is_plain_task_id(id));
        auto saved = save_task_file(dir.get(), todo(id));
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().find("its id is not a plain file name"), std::string::npos) << saved.error();
        EXPECT_FALSE(create_task_file(dir.get(), todo(id)));
    }
    EXPECT_TRUE(fs::is_empty(folder()));
    // "../up" joined to the folder would land here, one level above the tasks.
    EXPECT_FALSE(fs::exists(project.path() / ".orvik/up.json"));
    // Dots inside a longer name are fine; just the names "." and ".." are refused.
    EXPECT_TRUE(is_plain_task_id("task_1..2"));
}

TEST(TaskIds, FormAndStrictIncrease) {
    EXPECT_EQ(format_task_id(0), "task_0");
    EXPECT_EQ(format_task_id(0x18f0a1b2c3d4e5f6), "task_18f0a1b2c3d4e5f6");

    std::uint64_t now = 100;
    // The clock captures `now` by reference, so later assignments reach the generator. 100 is
    // 0x64, hence the first id.
    TaskIdGenerator ids([&] { return now; });
    EXPECT_EQ(ids.next(), "task_64");
    EXPECT_EQ(ids.next(), "task_65");  // same clock reading
    now = 50;                          // the clock stepped back
    // The reading 50 is below the last value 0x65, so the generator adds one to that value
    // instead.
    EXPECT_EQ(ids.next(), "task_66");
    // 0x1000 is above 0x66, so the clock reading is used again as it is.
    now = 0x1000;
    EXPECT_EQ(ids.next(), "task_1000");

    const auto real = process_task_ids().next();
    EXPECT_EQ(real.substr(0, 5), "task_");
    // Ids are not zero-padded, as "task_0" shows, so 16 digits mean a value of at least 2^60.
    EXPECT_EQ(real.size(), 5u + 16u);
    EXPECT_EQ(real.find_first_not_of("0123456789abcdef", 5), std::string::npos);
}

}  // namespace
}  // namespace orvik::tasks
