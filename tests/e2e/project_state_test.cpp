// Where orvik keeps a project's state: `.orvik` stays out of git, and a `.orvik` behind a link is never followed.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.hpp"
#include "support/git.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Project;
using orvik::e2e::reply_calls;
using orvik::e2e::reply_text;
using orvik::e2e::run_orvik;
using orvik::test::LoopbackServer;

std::string git_status(const fs::path& dir) {
    auto run = orvik::platform::run_and_capture({"git", "status", "--porcelain", "--untracked-files=all"}, {.cwd = dir});
    EXPECT_TRUE(run && run->exit_code == 0);
    return run ? run->stdout_data : std::string();
}

// The first run creates `.orvik` with a `.gitignore` of its own, so `git add -A` takes
// none of it; a repository that ships a `.orvik` keeps its own rules.
TEST(ProjectState, AFreshOrvikFolderStaysOutOfGit) {
    for (const bool shipped : {false, true}) {
        SCOPED_TRACE(shipped ? "shipped" : "fresh");
        Project project;
        orvik::test::git(project.dir.path(), {"init", "-q"});
        if (shipped) project.dir.write(".orvik/README", "ours\n");
        const auto run = run_orvik(project, {"--provider", "mock", "hi"});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(fs::is_directory(project.dir.path() / ".orvik"));
        const auto ignore = project.dir.path() / ".orvik/.gitignore";
        if (shipped) {
            EXPECT_FALSE(fs::exists(ignore));
            EXPECT_NE(git_status(project.dir.path()).find("?? .orvik/README\n"), std::string::npos);
        } else {
            EXPECT_EQ(orvik::test::read_file(ignore), "*\n");
            EXPECT_EQ(git_status(project.dir.path()), "");
        }
    }
}

// A `.orvik` that is a link, or holds one on the way to a state folder, is never
// followed: one line says so, the run goes on with the state in the per-user
// folders, and the tools that keep files there name the link in their answer.
TEST(ProjectState, AnOrvikBehindALinkIsNeverFollowed) {
    for (const std::string linked : {".orvik", ".orvik/memory"}) {
        SCOPED_TRACE(linked);
        LoopbackServer server;
        Project project;
        project.use_server(server);
        orvik::test::TempDir outside, config_home, data_home;
        project.env["XDG_CONFIG_HOME"] = config_home.path().string();
        project.env["XDG_DATA_HOME"] = data_home.path().string();
        if (linked != ".orvik") fs::create_directory(project.dir.path() / ".orvik");
        fs::create_directory_symlink(outside.path(), project.dir.path() / linked);
        server.enqueue(reply_calls({{"m", "MemoryWrite",
                                     {{"name", "build"},
                                      {"description", "how to build"},
                                      {"category", "fact"},
                                      {"body", "make -j4"}}},
                                    {"t", "TaskCreate", {{"subject", "build"}, {"description", "step build"}}},
                                    {"i", "CodeIndexRefresh", nlohmann::json::object()}}));
        server.enqueue(reply_text("done"));
        const auto run = run_orvik(project, {"go"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "done\n");
        const auto link = fs::canonical(project.dir.path()) / linked;
        const std::string line = "Not following " + link.string() +
                                 ": it is a symbolic link; this project's state is kept in your own folders.\n";
        const auto at = run.err.find(line);
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(line, at + 1), std::string::npos) << "one line";
        EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing written through the link";
        EXPECT_TRUE(fs::exists(config_home.path() / "orvik/memory/facts/build.md"));

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        const auto results = orvik::e2e::tool_results(requests[1]);
        EXPECT_EQ(results.at("m").value("status", ""), "written") << results.at("m");
        if (linked != ".orvik") continue;
        const std::string refused = "refusing to use " + link.string() + ": it is a symbolic link";
        for (const char* id : {"t", "i"})
            EXPECT_NE(results.at(id).dump().find(refused), std::string::npos) << id << " " << results.at(id);
    }
}

}  // namespace
