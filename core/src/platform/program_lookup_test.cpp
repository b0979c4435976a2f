#include "platform/program_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

void plant(const fs::path& file, std::string_view body = "#!/bin/sh\necho planted\n") {
    fs::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), "w");
    std::fwrite(body.data(), 1, body.size(), out);
    std::fclose(out);
    ::chmod(file.c_str(), 0755);
}

TEST(ProgramLookup, SearchPathKeepsOnlyAbsoluteFolders) {
    const struct {
        std::optional<std::string_view> path;
        std::string clean;
    } cases[] = {
        {std::nullopt, "/usr/local/bin:/usr/bin:/bin"},
        {"", ""},
        {":/usr/bin", "/usr/bin"},
        {".:/usr/bin:", "/usr/bin"},
        {"bin:/opt/x/bin:../y:/usr/bin", "/opt/x/bin:/usr/bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_search_path(c.path), c.clean) << c.path.value_or("<unset>");
}

// The project holds its own ./git, ./rg and bin/rg; what an empty or relative
// entry (or bash's default ending in ".") would pick must never be found.
TEST(ProgramLookup, NeverTakesThePlantedProgramOfARelativeEntry) {
    test::TempDir dir;
    const fs::path project = dir.path() / "p";
    for (auto name : {"git", "rg", "bin/rg"}) plant(project / name);
    const fs::path tools = dir.path() / "tools";
    plant(tools / "rg");
    const std::string absolute = tools.native();
    const struct {
        std::optional<std::string> path;
        std::string_view name;
        std::optional<fs::path> found;
    } cases[] = {
        {"", "git", std::nullopt},
        {":" + absolute, "rg", tools / "rg"},
        {".:" + absolute, "rg", tools / "rg"},
        {"bin:" + absolute, "rg", tools / "rg"},
        {absolute + ":", "git", std::nullopt},
        {".", "rg", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_program(c.name, *c.path, project), c.found) << *c.path << " " << c.name;
    // Unset: the default folders, never the working folder.
    const auto sh = find_program("sh", std::nullopt, project);
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->native().starts_with("/usr/") || sh->native().starts_with("/bin/")) << *sh;
    EXPECT_EQ(find_program("rg-not-anywhere", std::nullopt, project), std::nullopt);
    // A name holding a slash is a path, from the folder given.
    EXPECT_EQ(find_program("./rg", "/usr/bin", project), project / "./rg");
    EXPECT_EQ(find_program("/bin/sh", "", project), fs::path("/bin/sh"));
}

// The program a project-rooted search finds, by the real paths of the PATH
// folder and of the file, whatever folder the child runs in.
TEST(ProgramLookup, ProgramsNeverComeFromInsideTheProject) {
    test::TempDir dir;
    const fs::path project = dir.path() / "srv";  // holds a home
    const fs::path home = project / "home/me";
    plant(project / "bin/git");
    plant(home / ".local/bin/git");
    // A Nix-style profile: a link in the home leading to a store outside it.
    plant(dir.path() / "nix/store/abc-git/bin/git");
    fs::create_directories(home / ".nix-profile");
    fs::create_symlink(dir.path() / "nix/store/abc-git/bin", home / ".nix-profile/bin");
    // A file or a folder outside that leads back into the project counts as inside.
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_symlink(project / "bin/git", dir.path() / "elsewhere/git");
    fs::create_symlink(project / "bin", dir.path() / "linked-bin");
    plant(dir.path() / "usr/bin/git");

    const auto in = [&](const fs::path& folder) { return folder.native(); };
    const std::string outside = in(dir.path() / "usr/bin");
    const struct {
        std::string path;
        fs::path root;
        std::vector<std::string> homes;
        std::optional<fs::path> found;
    } cases[] = {
        {in(project / "bin") + ":" + outside, project, {}, dir.path() / "usr/bin/git"},
        {in(dir.path() / "elsewhere") + ":" + in(dir.path() / "linked-bin") + ":" + outside,
         project,
         {},
         dir.path() / "usr/bin/git"},
        {in(project / "bin"), project, {}, std::nullopt},
        {in(project / "home/../bin"), project, {}, std::nullopt},
        // A home the project holds is outside it, as the analysis judges it.
        {in(home / ".local/bin") + ":" + outside, project, {home.native()}, home / ".local/bin/git"},
        {in(home / ".local/bin") + ":" + outside, project, {}, dir.path() / "usr/bin/git"},
        {in(home / ".nix-profile/bin"), project, {home.native()}, home / ".nix-profile/bin/git"},
        // A root of "/" keeps nothing apart; none at all likewise.
        {in(project / "bin"), "/", {}, project / "bin/git"},
        {in(project / "bin"), {}, {}, project / "bin/git"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_program_outside("git", {.path = c.path, .project_root = c.root, .homes = c.homes}), c.found)
            << c.path << " root " << c.root;
    EXPECT_EQ(find_program("git", in(project / "bin")), project / "bin/git");  // other programs may come from there
}

// git and bwrap for a child: neither its folder nor orvik's own project chooses them.
TEST(ProgramLookup, ChildGitKeepsOrvikProjectApart) {
    test::TempDir dir;
    const fs::path project = dir.path() / "p";
    plant(project / "bin/git");
    plant(project / "bin/cat");
    fs::create_directories(project / "src");
    EnvMap env{{"PATH", (project / "bin").native() + ":/usr/bin:/bin"}};
    EXPECT_EQ(find_child_program("git", env, project / "src"), project / "bin/git");
    set_own_project_root(project);
    const auto git = find_child_program("git", env, project / "src");
    set_own_project_root({});
    ASSERT_TRUE(git);
    EXPECT_NE(*git, project / "bin/git");
    EXPECT_EQ(find_child_program("cat", env, project / "src"), project / "bin/cat");  // the analysis asks for those
}

// What a child gets: the cleaned PATH, so a shell never falls back to its own default.
TEST(ProgramLookup, ChildrenGetTheCleanedSearchPath) {
    test::TempDir dir;
    plant(dir.path() / "rg", "#!/bin/sh\necho planted\n");
    const struct {
        std::optional<std::string> path;
        std::string seen;
    } cases[] = {
        {std::nullopt, "/usr/local/bin:/usr/bin:/bin"},
        {".:/usr/bin:/bin:", "/usr/bin:/bin"},
    };
    for (const auto& c : cases) {
        EnvMap env;
        if (c.path) env["PATH"] = *c.path;
        auto ran = run_and_capture({"/bin/bash", "-c", "echo \"$PATH\"; rg 2>/dev/null || echo none"},
                                   {.cwd = dir.path(), .env = env});
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(ran->stdout_data, c.seen + "\nnone\n") << c.path.value_or("<unset>");
    }
}

}  // namespace
}  // namespace orvik::platform
