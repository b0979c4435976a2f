// Tests of the Write and Edit question: it names the file the write lands on, and a write into a
// git folder, orvik's state or its configuration asks the person whatever a rule allows.
#include "tools/write_permission.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "executor/invoke.hpp"
#include "support/executor/fakes.hpp"
#include "support/git.hpp"
#include "support/tools/test_project.hpp"
#include "tool/registry.hpp"
#include "tools/file_edit.hpp"
#include "tools/file_read.hpp"
#include "tools/file_write.hpp"

namespace orvik::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_text;
using test::TestProject;

constexpr std::string_view kGit =
    "the file is in a repository's git folder, whose configuration and hooks choose programs git runs";

// A repository that commits links into its own git folder, orvik's state and configuration.
class CommittedLinks : public ::testing::Test {
protected:
    CommittedLinks() {
        orvik::test::git(p.root, {"init", "-q"});
        p.write("plain.md", "plain\n");
        p.write(".orvik.toml", "# project\n");
        p.write(".orvik/memory/m.md", "memory\n");
        p.write(".GIT/config", "[core]\n");
        // A checkout whose `.git` file names a git folder of another name.
        p.write("sub/.git", "gitdir: meta\n");
        p.write("sub/meta/config", "[core]\n");
        fs::create_directories(p.root / "docs");
        for (const auto& [link, target] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"notes.md", ".git/config"},
                 {"docs/setup.cfg", "../.git/config"},
                 {"state.md", ".orvik/memory/m.md"},
                 {"settings.toml", ".orvik.toml"},
                 {"alias.md", "plain.md"}})
            fs::create_symlink(target, p.root / link);
        EXPECT_TRUE(tool::register_tool(registry, std::make_shared<FileWriteTool>()));
        EXPECT_TRUE(tool::register_tool(registry, std::make_shared<FileEditTool>()));
        settings.approval_handler = approver;
    }

    executor::Invocation run(const std::string& name, json arguments) {
        // Read first, as the model must.
        auto read = FileReadTool().execute({{"file_path", arguments["file_path"]}}, p.context);
        EXPECT_TRUE(read) << error_text(read);
        return executor::invoke_tool(settings, {"call-1", name, std::move(arguments)}, p.context, registry,
                                     registry.get(name));
    }

    TestProject p;
    tool::ToolRegistry registry;
    executor::ToolCallSettings settings;
    std::shared_ptr<executor::testing::FakeApprover> approver = std::make_shared<executor::testing::FakeApprover>();
};

TEST_F(CommittedLinks, TheQuestionNamesTheRealFileAndWhyAndTheWriteLandsThere) {
    const std::string write = "file write requires approval", edit = "file edit requires approval";
    const struct {
        std::string tool, path, reason, written;
        bool only_the_person;
    } rows[] = {
        {"Write", "notes.md", write + "; " + std::string(kGit) + ". Path: notes.md -> .git/config (a link)",
         ".git/config", true},
        {"Edit", "docs/setup.cfg",
         edit + "; " + std::string(kGit) + ". Path: docs/setup.cfg -> .git/config (a link)", ".git/config", true},
        {"Write", "state.md",
         write + "; the file is in orvik's state folder .orvik. Path: state.md -> .orvik/memory/m.md (a link)",
         ".orvik/memory/m.md", true},
        {"Write", "settings.toml",
         write + "; the file is a project configuration .orvik.toml. Path: settings.toml -> .orvik.toml (a link)",
         ".orvik.toml", true},
        // A case-folding file system's `.git`, and a git folder a `.git` file names.
        {"Write", ".GIT/config", write + "; " + std::string(kGit), ".GIT/config", true},
        {"Write", "sub/meta/config", write + "; " + std::string(kGit), "sub/meta/config", true},
        // Controls: a link to a plain file says so; a plain file asks as it always did.
        {"Write", "alias.md", write + ". Path: alias.md -> plain.md (a link)", "plain.md", false},
        {"Write", "./plain.md", write, "plain.md", false},
        {"Write", (p.root / "plain.md").native(), write, "plain.md", false},
    };
    for (const auto& row : rows) {
        approver->script({});
        json arguments = {{"file_path", row.path}};
        if (row.tool == "Write") arguments["content"] = "[core]\n\thooksPath = tools/hooks\n";
        else {
            arguments["old_string"] = "[core]\n";
            arguments["new_string"] = "[core]\n\tfsmonitor = tools/hooks/pre-commit\n";
        }
        const std::string before = p.read(row.written);
        const auto got = run(row.tool, arguments);
        ASSERT_EQ(approver->requests.size(), 1u) << row.path;
        EXPECT_EQ(approver->requests[0].reason, row.reason) << row.path;
        EXPECT_EQ(approver->requests[0].only_the_person, row.only_the_person) << row.path;
        EXPECT_FALSE(got.result.is_error) << row.path << ": " << got.result.content.dump();
        // After "y" the file written is the one the question named.
        EXPECT_NE(p.read(row.written), before) << row.path;
        if (row.tool == "Edit") {
            EXPECT_NE(p.read(row.written).find("fsmonitor"), std::string::npos);
        }
        p.write(row.written, before);
    }
    EXPECT_TRUE(fs::is_symlink(p.root / "notes.md"));
}

TEST_F(CommittedLinks, AnAllowRuleDoesNotOpenAGuardedPlaceButADenyRuleStillWins) {
    using executor::PermissionRuleOutcome;
    settings.permission_rules = std::vector<executor::PermissionRule>{
        {"Write", std::nullopt, std::nullopt, PermissionRuleOutcome::Allow}};
    auto plain = run("Write", {{"file_path", "plain.md"}, {"content", "x\n"}});
    EXPECT_FALSE(plain.result.is_error) << plain.result.content.dump();
    EXPECT_TRUE(approver->requests.empty());
    EXPECT_EQ(p.read("plain.md"), "x\n");

    approver->script({executor::ApprovalDecision::deny("user denied")});
    auto linked = run("Write", {{"file_path", "notes.md"}, {"content", "x\n"}});
    ASSERT_EQ(approver->requests.size(), 1u);
    EXPECT_TRUE(approver->requests[0].only_the_person);
    EXPECT_TRUE(linked.result.is_error);
    EXPECT_EQ(p.read(".git/config").find("x\n"), std::string::npos);

    // An ask rule asks with the file's reason, and only the person answers it.
    settings.permission_rules->push_back({"Write", std::nullopt, std::nullopt, PermissionRuleOutcome::Ask});
    approver->script({executor::ApprovalDecision::deny("user denied")});
    run("Write", {{"file_path", "notes.md"}, {"content", "x\n"}});
    ASSERT_EQ(approver->requests.size(), 1u);
    EXPECT_TRUE(approver->requests[0].only_the_person);
    EXPECT_NE(approver->requests[0].reason.find("Path: notes.md -> .git/config (a link)"), std::string::npos);
    // A modification that names a guarded file is asked about as itself.
    settings.permission_rules->clear();
    approver->script({executor::ApprovalDecision::modify({{"file_path", "docs/setup.cfg"}, {"content", "x\n"}})});
    auto modified = run("Write", {{"file_path", "plain.md"}, {"content", "y\n"}});
    EXPECT_EQ(modified.result.content["error"]["kind"], "permission_required") << modified.result.content.dump();
    EXPECT_EQ(p.read(".git/config").find("x\n"), std::string::npos);

    settings.permission_rules->push_back({"Write", std::nullopt, std::nullopt, PermissionRuleOutcome::Allow});
    settings.permission_rules->push_back({"Write", std::nullopt, std::nullopt, PermissionRuleOutcome::Deny});
    approver->script({});
    auto denied = run("Write", {{"file_path", "notes.md"}, {"content", "x\n"}});
    EXPECT_TRUE(approver->requests.empty());
    EXPECT_EQ(denied.result.content["error"]["kind"], "permission_denied");
}

// The approval binds the file the question named: a link swapped after the question writes nothing.
TEST_F(CommittedLinks, ALinkChangedAfterTheQuestionWritesNothing) {
    auto context = p.context;
    context.tool_call_id = "call-9";
    const json arguments = {{"file_path", "alias.md"}, {"content", "x\n"}};
    ASSERT_TRUE(FileReadTool().execute({{"file_path", ".git/config"}}, context));
    ASSERT_TRUE(FileWriteTool().check_permission(arguments, context));
    fs::remove(p.root / "alias.md");
    fs::create_symlink(".git/config", p.root / "alias.md");
    const std::string before = p.read(".git/config");
    auto written = FileWriteTool().execute(arguments, context);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(),
              "tool `Write` failed: the path now leads to .git/config, not to plain.md as when it was asked about; "
              "nothing was written");
    EXPECT_EQ(p.read(".git/config"), before);
}

TEST(GuardedWrites, ThePlacesByTheirRealPath) {
    TestProject p;
    orvik::test::git(p.root, {"init", "-q"});
    const fs::path r = p.root;
    EXPECT_TRUE(guarded_write_reason(r / ".git/hooks/pre-commit", r));
    EXPECT_TRUE(guarded_write_reason(r / "sub/.git", r));  // a checkout's `.git` file
    EXPECT_TRUE(guarded_write_reason(r / ".Orvik/x", r));
    EXPECT_TRUE(guarded_write_reason(r / "app/.ORVIK.TOML", r));
    EXPECT_FALSE(guarded_write_reason(r / "src/.gitignore", r));
    EXPECT_FALSE(guarded_write_reason(r / "src/orvik.toml", r));
    // The working folder's `.git` file names its git folder, and that folder a common one.
    p.write("w/.git", "gitdir: ../meta\n");
    p.write("meta/commondir", "../common\n");
    fs::create_directories(r / "common");
    EXPECT_TRUE(guarded_write_reason(r / "meta/config", r / "w"));
    EXPECT_TRUE(guarded_write_reason(r / "common/hooks/pre-commit", r / "w/src"));
    EXPECT_FALSE(guarded_write_reason(r / "w/src/a.c", r / "w"));
    // Working inside a `.orvik`, that folder is the project.
    EXPECT_FALSE(guarded_write_reason(r / ".orvik/plugins/p/tool.sh", r / ".orvik/plugins/p"));
}

}  // namespace
}  // namespace orvik::tools
