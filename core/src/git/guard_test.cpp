// Tests for the overrides an untrusted project's git runs with and the launcher.
#include "git/guard.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::git {
namespace {

namespace fs = std::filesystem;

// Checks the guard's overrides in the two forms they travel in, as arguments right after git and
// as GIT_CONFIG_* pairs in a child's environment. The first test inspects the lists without
// starting git. The other two plant commands in a real repository's config that create a marker
// file, then look for that file to learn whether git ran them.
TEST(GitGuard, OverridesByArgumentsAndByEnvironment) {
    GitGuard guard;
    for (const char* key : {"filter.evil.clean", "diff.evil.textconv"}) guard.add(key, "cat");
    guard.add("filter.evil.process", "");
    // same_key ignores case in the section and the name, so add() drops this and core.fsmonitor
    // keeps "false"; the count of 1 below would fail if a second entry were added.
    guard.add("Core.FSMonitor", "ignored");  // already in the fixed set
    guard.add("diff.external", "");
    const auto args = guard.arguments();
    EXPECT_EQ(args.front(), "--no-optional-locks");
    EXPECT_EQ(std::count(args.begin(), args.end(), "core.fsmonitor=false"), 1);
    for (const char* expected : {"filter.evil.clean=cat", "filter.evil.process=", "diff.evil.textconv=cat",
                                 "diff.external=", "credential.helper=", "protocol.ext.allow=never"})
        EXPECT_NE(std::find(args.begin(), args.end(), expected), args.end()) << expected;
    EXPECT_TRUE(guard.fits_command_line());

    // The new pairs are numbered from GIT_CONFIG_COUNT, not from the keys present: with a count of
    // 2, the guard's first override becomes pair 2 and the final count is n + 2.
    platform::EnvMap env{{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_VALUE_0", "1"}};
    guard.add_to_environment(env);
    const std::size_t n = guard.overrides().size();
    EXPECT_EQ(env["GIT_CONFIG_COUNT"], std::to_string(n + 2));
    EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "a.b") << "the pairs already there stay";
    EXPECT_EQ(env["GIT_CONFIG_KEY_2"], guard.overrides()[0].key);
    EXPECT_EQ(env["GIT_CONFIG_VALUE_2"], guard.overrides()[0].value);
    EXPECT_EQ(env["GIT_OPTIONAL_LOCKS"], "0");

    // On the command line this would read "filter.a=b.clean=cat" and split into key "filter.a" and
    // value "b.clean=cat".
    guard.add("filter.a=b.clean", "cat");
    EXPECT_FALSE(guard.fits_command_line());
}

// A repository whose every program-naming setting writes a marker: a guarded
// git status reports the working tree and none of them runs, neither in the
// repository nor in an embedded repository it holds.
TEST(GitGuard, GuardedGitRunsNothingTheRepositoryNames) {
    test::TempDir dir;
    const fs::path repo = dir.path() / "repo";
    fs::create_directories(repo);
    test::git(repo, {"init", "-q"});
    const fs::path marker = dir.path() / "marker";
    // The trailing cat passes the content through, so the command still works as a filter after
    // leaving its marker.
    const std::string touch = "touch " + marker.string() + "; cat";
    dir.write("repo/a.txt", "one\n");
    dir.write("repo/.gitattributes", "*.txt filter=evf diff=evd\n");
    test::git(repo, {"add", "a.txt"});
    test::git(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"});
    fs::create_directories(repo / "emb");
    test::git(repo / "emb", {"init", "-q"});
    dir.write("repo/emb/f", "x\n");
    test::git(repo / "emb", {"add", "f"});
    test::git(repo / "emb", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"});
    // Mode 160000 records emb as a submodule entry in the outer index. The commit id of forty 1s
    // is made up and need not exist.
    test::git(repo, {"update-index", "--add", "--cacheinfo",
                     "160000," + std::string(40, '1') + ",emb"});
    // Appended only after the commits above, or the setup's own git calls would run the commands
    // and leave the marker early. The values are quoted because an unquoted ; starts a comment in
    // git's config.
    std::ofstream(repo / ".git/config", std::ios::app)
        << "[core]\n\tfsmonitor = \"" << touch << "\"\n[filter \"evf\"]\n\tclean = \"" << touch
        << "\"\n\tprocess = \"" << touch << "\"\n\trequired\n[diff \"evd\"]\n\ttextconv = \"" << touch << "\"\n";
    std::ofstream(repo / "emb/.git/config", std::ios::app) << "[core]\n\tfsmonitor = \"" << touch << "\"\n";
    // As long as the committed "one\n", so git can't tell the change by size and has to compare
    // content, which is what calls the clean filter.
    dir.write("repo/a.txt", "two\n");

    GitGuard guard;
    for (const char* key : {"filter.evf.clean", "filter.evf.smudge", "diff.evd.textconv"}) guard.add(key, "cat");
    guard.add("filter.evf.process", "");
    // The bare `required` in the config means true, which would make a filter that fails or is
    // missing an error.
    guard.add("filter.evf.required", "false");
    const std::vector<std::string> args{"status", "--short"};
    auto ran = run_git(&guard, args, {.cwd = repo});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 0) << ran->stderr_data;
    EXPECT_NE(ran->stdout_data.find("M a.txt"), std::string::npos) << ran->stdout_data;
    EXPECT_FALSE(fs::exists(marker)) << "a guarded git ran a program the repository names";

    // Control: the same repository unguarded does run them.
    auto plain = run_git(nullptr, args, {.cwd = repo});
    ASSERT_TRUE(plain);
    // Nothing deletes the marker, so this run has to come after the guarded one. It also shows
    // that the planted commands work, without which the check above would prove nothing.
    EXPECT_TRUE(fs::exists(marker));
}

TEST(GitGuard, EnvironmentFormReachesGitStartedBelow) {
    if (!reads_config_from_environment()) GTEST_SKIP() << "git older than 2.31";
    test::TempDir dir;
    fs::create_directories(dir.path() / "repo");
    test::git(dir.path() / "repo", {"init", "-q"});
    const fs::path marker = dir.path() / "marker";
    std::ofstream(dir.path() / "repo/.git/config", std::ios::app)
        << "[core]\n\tfsmonitor = \"touch " << marker.string() << "; echo\"\n";
    platform::EnvMap env = platform::current_env();
    // The fixed set alone is enough here, as it already holds core.fsmonitor.
    GitGuard().add_to_environment(env);
    // bash starts git by itself, so no -c arguments from git_command reach it; only the
    // environment carries the overrides.
    auto ran = platform::run_and_capture({"bash", "-c", "git status --short && echo ok"},
                                         {.cwd = dir.path() / "repo", .env = env});
    ASSERT_TRUE(ran);
    // The repository is empty, so the short status prints nothing, and && lets "ok" through only
    // if git exits with 0.
    EXPECT_EQ(ran->stdout_data, "ok\n") << ran->stderr_data;
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace orvik::git
