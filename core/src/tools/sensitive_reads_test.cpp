// Tests of the file tools in a project that holds sensitive places: Read and the
// walks' literal bases ask, a walk over the tree leaves them out and counts them.
#include "tools/sensitive_reads.hpp"

#include <gtest/gtest.h>

#include <span>

#include <nlohmann/json.hpp>

#include "support/git.hpp"
#include "support/tools/test_project.hpp"
#include "tools/code_index.hpp"
#include "tools/file_read.hpp"
#include "tools/glob.hpp"
#include "tools/grep.hpp"

namespace orvik::tools {
namespace {

using test::error_text;
namespace fs = std::filesystem;

// Started in the home: its dot files, orvik's folder and a `--config` file in the project.
class ProjectIsTheHome : public ::testing::Test {
protected:
    ProjectIsTheHome() {
        for (auto file : {".ssh/id_ed25519", ".config/orvik/config.toml", ".npmrc", "keys.toml"})
            p.write(file, "api_key = \"sk-secret\"\n");
        p.write("src/a.cpp", "// sk-not-a-secret\n");
        fs::create_symlink(p.root / ".ssh/id_ed25519", p.root / "src/key.txt");
        places::set_config_file(p.root / "keys.toml");
    }
    ~ProjectIsTheHome() override { places::set_config_file("/nonexistent/orvik-test-config.toml"); }

    test::TestProject p;
    orvik::test::EnvGuard home{"HOME", p.root.native()};
    orvik::test::EnvGuard config{"XDG_CONFIG_HOME", (p.root / ".config").native()};
};

std::string verdict(const Result<tool::PermissionDecision>& decision) {
    if (!decision) return "error";
    if (const auto* ask = std::get_if<tool::PermissionDecision::Ask>(&decision->kind)) return ask->reason;
    return decision->is<tool::PermissionDecision::Allow>() ? "allow" : "deny";
}

// What Read, Glob or Grep answers for each case, next to what it should answer.
struct PermissionCase {
    std::string tool;
    nlohmann::json arguments;
    std::string verdict;
};

void expect_verdicts(std::span<const PermissionCase> cases, const tool::ToolContext& context) {
    const FileReadTool read;
    const GlobTool glob;
    const GrepTool grep;
    for (const auto& c : cases) {
        const tool::Tool& tool = c.tool == "Read" ? static_cast<const tool::Tool&>(read)
                                 : c.tool == "Glob" ? static_cast<const tool::Tool&>(glob)
                                                    : static_cast<const tool::Tool&>(grep);
        EXPECT_EQ(verdict(tool.check_permission(c.arguments, context)), c.verdict) << c.tool << " " << c.arguments;
    }
}

TEST_F(ProjectIsTheHome, ReadsAndWalkBasesInSensitivePlacesAsk) {
    const std::string S(places::kSensitiveLocation);
    const PermissionCase cases[] = {
        {"Read", {{"file_path", ".ssh/id_ed25519"}}, S},
        {"Read", {{"file_path", (p.root / ".config/orvik/config.toml").native()}}, S},
        {"Read", {{"file_path", "keys.toml"}}, S},
        {"Read", {{"file_path", "src/key.txt"}}, S},  // a link to a key
        {"Read", {{"path", ".npmrc"}}, S},
        {"Read", {{"file_path", "src/a.cpp"}}, "allow"},
        {"Read", {{"file_path", "/etc/shadow"}}, "allow"},  // outside: the confinement refuses it, nothing to ask
        {"Glob", {{"pattern", ".ssh/*"}}, S},
        {"Glob", {{"pattern", (p.root / ".config/orvik/**").native()}}, S},
        {"Glob", {{"pattern", "**/*.cpp"}}, "allow"},
        {"Glob", {{"pattern", "src/*"}}, "allow"},
        {"Grep", {{"pattern", "sk-"}, {"glob", ".ssh/**/*"}}, S},
        {"Grep", {{"pattern", "sk-"}}, "allow"},
    };
    expect_verdicts(cases, p.context);
}

TEST_F(ProjectIsTheHome, WalksOverTheTreeLeaveSensitiveFilesOut) {
    auto grep = GrepTool().execute({{"pattern", "sk-"}}, p.context);
    ASSERT_TRUE(grep) << error_text(grep);
    ASSERT_EQ((*grep)["matches"].size(), 1u) << grep->dump();
    EXPECT_EQ((*grep)["matches"][0]["path"], "src/a.cpp");
    // The four secret files and the link to one of them.
    EXPECT_EQ((*grep)["left_out"], (nlohmann::json{{"count", 5}, {"reason", "sensitive location"}}));

    auto glob = GlobTool().execute({{"pattern", "**/*"}}, p.context);
    ASSERT_TRUE(glob) << error_text(glob);
    for (const auto& match : (*glob)["matches"])
        EXPECT_TRUE(match == "src" || match == "src/a.cpp") << match;
    // The files and the folders .ssh, .config and .config/orvik.
    EXPECT_EQ((*glob)["left_out"]["count"], 8);

    auto search = CodeSearchTool().execute({{"query", "sk-"}}, p.context);
    ASSERT_TRUE(search) << error_text(search);
    ASSERT_EQ((*search)["count"], 1) << search->dump();
    EXPECT_EQ((*search)["matches"][0]["path"], "src/a.cpp");
}

// The project's state is hidden as a secret is: a token a page left in a browser profile asks,
// while what the repository ships in `.orvik/plugins` stays in view.
TEST(SensitiveReads, TheProjectStateAsksButWhatTheRepositoryShips) {
    test::TestProject p;
    p.write(".orvik/browser/default/Local Storage/leveldb/000003.log", "token sk-planted\n");
    p.write(".orvik/plugins/x/tool.sh", "echo sk-shipped\n");
    p.write("src/a.cpp", "// sk-plain\n");
    orvik::test::git(p.root, {"init", "-q"});
    orvik::test::git(p.root, {"add", "src", ".orvik/plugins"});
    const std::string S(places::kSensitiveLocation);
    const PermissionCase cases[] = {
        {"Read", {{"file_path", ".orvik/browser/default/Local Storage/leveldb/000003.log"}}, S},
        {"Glob", {{"pattern", ".orvik/browser/**"}}, S},
        {"Grep", {{"pattern", "sk-"}, {"glob", ".orvik/**/*"}}, S},
        {"Read", {{"file_path", ".orvik/plugins/x/tool.sh"}}, "allow"},
        {"Grep", {{"pattern", "sk-"}, {"glob", ".orvik/plugins/**/*"}}, "allow"},
    };
    expect_verdicts(cases, p.context);
    auto grep = GrepTool().execute({{"pattern", "sk-"}}, p.context);
    ASSERT_TRUE(grep) << error_text(grep);
    std::vector<std::string> paths;
    for (const auto& match : (*grep)["matches"]) paths.push_back(match["path"]);
    std::ranges::sort(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{".orvik/plugins/x/tool.sh", "src/a.cpp"}));
    EXPECT_EQ((*grep)["left_out"], (nlohmann::json{{"count", 1}, {"reason", "sensitive location"}}));
}

// Where the file system folds case, `.ORVIK` is the state folder itself: every reader takes
// it as `.orvik`, wherever case is kept too.
TEST(SensitiveReads, TheStateFolderInAnyCaseAsks) {
    test::TestProject p;
    p.write(".ORVIK/x", "token sk-upper\n");
    p.write(".Orvik/browser/b/Cookies", "sk-mixed\n");
    p.write(".Orvik/plugins/p/tool.sh", "echo sk-shipped\n");
    p.write("src/a.cpp", "// sk-plain\n");
    orvik::test::git(p.root, {"init", "-q"});
    orvik::test::git(p.root, {"add", "src", ".Orvik/plugins"});
    const std::string S(places::kSensitiveLocation);
    const PermissionCase cases[] = {
        {"Read", {{"file_path", ".ORVIK/x"}}, S},
        {"Read", {{"file_path", ".Orvik/browser/b/Cookies"}}, S},
        {"Read", {{"file_path", ".Orvik/plugins/p/tool.sh"}}, "allow"},  // shipped, as under `.orvik`
        {"Glob", {{"pattern", ".ORVIK/*"}}, S},
        {"Grep", {{"pattern", "sk-"}, {"glob", ".Orvik/browser/**/*"}}, S},
    };
    expect_verdicts(cases, p.context);
    auto grep = GrepTool().execute({{"pattern", "sk-"}}, p.context);
    ASSERT_TRUE(grep) << error_text(grep);
    std::vector<std::string> paths;
    for (const auto& match : (*grep)["matches"]) paths.push_back(match["path"]);
    std::ranges::sort(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{".Orvik/plugins/p/tool.sh", "src/a.cpp"}));
    EXPECT_EQ((*grep)["left_out"]["count"], 2);
    auto glob = GlobTool().execute({{"pattern", "**/*"}}, p.context);
    ASSERT_TRUE(glob) << error_text(glob);
    for (const auto& match : (*glob)["matches"]) EXPECT_FALSE(match.get<std::string>().starts_with(".ORVIK")) << match;
    auto search = CodeSearchTool().execute({{"query", "sk-"}}, p.context);
    ASSERT_TRUE(search) << error_text(search);
    ASSERT_EQ((*search)["count"], 1) << search->dump();
    EXPECT_EQ((*search)["matches"][0]["path"], "src/a.cpp");
}

// Nothing sensitive in the tree: the result is as it always was.
TEST(SensitiveReads, APlainProjectKeepsItsResults) {
    test::TestProject p;
    p.write(".env.example", "x\n");
    p.write("src/a.cpp", "x\n");
    auto grep = GrepTool().execute({{"pattern", "x"}}, p.context);
    ASSERT_TRUE(grep) << error_text(grep);
    EXPECT_EQ((*grep)["matches"].size(), 2u);
    EXPECT_FALSE(grep->contains("left_out"));
    EXPECT_EQ(verdict(FileReadTool().check_permission({{"file_path", ".env.example"}}, p.context)), "allow");
}

}  // namespace
}  // namespace orvik::tools
