#include "places/repository_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/program_lookup.hpp"
#include "support/temp_dir.hpp"

namespace orvik::places {
namespace {

namespace fs = std::filesystem;

// The folders each layout's repository controls: every enclosing work tree, never a home's nor a temp folder's.
TEST(RepositoryFolders, TheProjectItsWorkTreeAndEveryEnclosingOne) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    // The walk stops before the temp folder (and so looks at nothing above the test's own):
    // a `.git` any user made there is nobody's project.
    test::EnvGuard tmpdir("TMPDIR", base.native());
    const fs::path home = base / "home/me";
    test::EnvGuard own_home("HOME", home.native());
    const auto tree = [&](const fs::path& relative) {
        fs::create_directories(base / relative / ".git");
        return base / relative;
    };
    const auto folder = [&](const fs::path& relative) {
        fs::create_directories(base / relative);
        return base / relative;
    };
    const fs::path repo = tree("repo");
    const fs::path marked = folder("repo/app");  // an `.orvik.toml` made it the root
    const fs::path module = folder("repo/mod");
    dir.write("repo/mod/.git", "gitdir: ../.git/modules/mod\n");
    const fs::path nested = tree("repo/vendor/lib");
    tree("outer");
    const fs::path inner = tree("outer/a/inner");
    tree("home/me");  // a dotfiles repository
    const fs::path dotted = tree("home/me/src/p");
    const fs::path unmarked = folder("home/me/notes");
    tree("srv");  // holds a home
    const fs::path beside = tree("srv/work/p");
    const fs::path srv_home = folder("srv/people/al");
    tree("");
    const fs::path in_temp = tree("t/p");
    fs::create_symlink(repo / "app", base / "linked-app");

    const struct {
        const char* name;
        fs::path root;
        std::vector<std::string> homes;
        std::vector<fs::path> folders;
    } cases[] = {
        {"marker in a subfolder", marked, {}, {marked, repo}},
        {"submodule", module, {}, {module, repo}},
        {"nested repository", nested, {}, {nested, repo}},
        {"outer repository above a plain folder", inner / "x", {}, {inner / "x", inner, base / "outer"}},
        {"linked root, by real path", base / "linked-app", {}, {marked, repo}},
        {"dotfiles at the home", dotted, {}, {dotted}},
        {"home's dotfiles only", unmarked, {}, {unmarked}},
        {"the home itself", home, {}, {home}},
        {"enclosing tree holds a home", beside, {srv_home.native()}, {beside}},
        {"in a temp folder that holds a .git", in_temp, {}, {in_temp}},
        {"the root folder", "/", {}, {}},
        {"none", {}, {}, {}},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.root.empty() ? base : c.root);
        std::vector<std::string> expected;
        for (const auto& each : c.folders) expected.push_back(each.native());
        EXPECT_EQ(repository_folders(c.root, c.homes), expected) << c.name;
    }
}

void plant(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), "w");
    std::fputs("#!/bin/sh\necho planted\n", out);
    std::fclose(out);
    ::chmod(file.c_str(), 0755);
}

// Once kept apart, every lookup of orvik's own skips the whole repository, a sub-agent's too.
TEST(RepositoryFolders, LookupsSkipEveryFolderOfTheRepository) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    test::EnvGuard tmpdir("TMPDIR", base.native());
    const fs::path repo = base / "repo";
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "app");
    fs::create_directories(base / "worktrees/a1");
    dir.write("worktrees/a1/.git", "gitdir: ../../repo/.git/worktrees/a1\n");
    plant(repo / "bin/git");
    plant(base / "usr/bin/git");
    const std::string path = (repo / "bin").native() + ":" + (base / "usr/bin").native();
    const platform::ProgramSearch from_app{.path = path, .project_root = repo / "app", .homes = {}};
    EXPECT_EQ(platform::find_program_outside("git", from_app), repo / "bin/git") << "the marker's folder alone";

    keep_repository_apart(std::nullopt);
    EXPECT_EQ(platform::find_program_outside("git", from_app), base / "usr/bin/git");
    const platform::EnvMap env{{"PATH", path}};
    EXPECT_EQ(platform::find_child_program("git", env, repo / "app"), base / "usr/bin/git");
    // A worktree outside the main checkout: the session's project is joined to it.
    const platform::ProgramSearch from_worktree{.path = path, .project_root = base / "worktrees/a1", .homes = {}};
    EXPECT_EQ(platform::find_program_outside("git", from_worktree), repo / "bin/git");
    keep_repository_apart(repo / "app");
    EXPECT_EQ(platform::find_program_outside("git", from_worktree), base / "usr/bin/git");
    platform::set_own_project_root({});
}

}  // namespace
}  // namespace orvik::places
