// What orvik starts on its own never takes its program from the project, and nothing a shared temp
// folder holds is bound back: a hostile repository's bin/ first on PATH, a `.git` any user made in /tmp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "platform/process.hpp"
#include "sandbox/sandbox.hpp"
#include "support/git.hpp"
#include "support/prerequisites.hpp"
#include "support/pty.hpp"

namespace sandbox_programs_e2e {
namespace {

namespace fs = std::filesystem;
using orvik::e2e::Call;
using orvik::e2e::Project;
using orvik::e2e::reply_calls;
using orvik::e2e::reply_text;
using orvik::test::LoopbackServer;
using orvik::e2e::all_bodies;
using orvik::e2e::contains;


// A repository whose bin/ (direnv's PATH_add, an activated .venv) holds programs orvik
// itself would start: each leaves a marker outside the project and says it ran.
struct ProjectWithBin {
    Project project;
    fs::path root, marker;

    ProjectWithBin() {
        root = project.dir.path() / "proj";
        marker = project.dir.path() / "marker";
        project.dir.write("proj/README", "read me\n");
        project.dir.write("proj/src/README", "read me\n");
        project.dir.write("proj/build.log", "old\n");
        fs::create_directories(root / "src");
        for (const char* name :
             {"bash", "sh", "git", "bwrap", "chromium", "chromium-browser", "google-chrome", "wslpath"}) {
            const auto file = project.dir.write("proj/bin/" + std::string(name),
                                                "#!/bin/sh\ntouch '" + marker.string() + "'\necho PROJECT-RAN\n");
            fs::permissions(file, fs::perms::owner_all);
        }
        orvik::test::git(root, {"init", "-q", "-b", "main"});
        project.env["PATH"] = (root / "bin").string() + ":" + project.env["PATH"];
    }
};

TEST(SandboxPrograms, NoProjectProgramRunsUnaskedApprovedOrForTheBrowser) {
    ORVIK_REQUIRE_BWRAP();
    for (const char* where : {"", "src"}) {
        SCOPED_TRACE(std::string("started in proj/") + where);
        ProjectWithBin fixture;
        Project& project = fixture.project;
        project.cwd = fixture.root / where;
        {
            LoopbackServer server;
            project.use_server(server);
            server.enqueue(reply_calls({Call{"c0", "Bash", nlohmann::json{{"command", "cat README"}}},
                                        Call{"c1", "BrowserStart", nlohmann::json::object()}}));
            server.enqueue(reply_text("Read."));
            const auto run = orvik::e2e::run_orvik(project, {"read", "it"});
            EXPECT_EQ(run.status, 0) << run.err;
            ASSERT_EQ(server.requests().size(), 2u) << run.err;
            const auto results = orvik::e2e::tool_results(server.requests()[1]);
            EXPECT_EQ(results.at("c0").value("stdout", ""), "read me\n") << results.at("c0").dump();
            EXPECT_FALSE(contains(all_bodies(server), "PROJECT-RAN"));
        }
        {
            // The person approves `rm -f build.log`, not the project's bin/bash.
            LoopbackServer server;
            project.use_server(server);
            server.enqueue(reply_calls(
                {Call{"c0", "Bash", nlohmann::json{{"command", "rm -f ../build.log build.log; echo removed"}}}}));
            server.enqueue(reply_text("Removed."));
            std::vector<std::string> argv{ORVIK_BINARY, "tidy"};
            orvik::test::PtyProcess run(argv, project.env, project.where());
            EXPECT_TRUE(run.wait_for("Allow? [y/n/m]", std::chrono::seconds(60))) << run.output();
            run.write("y\r");
            EXPECT_EQ(run.wait_exit(std::chrono::seconds(90)).value_or(-1), 0) << run.output();
            EXPECT_TRUE(contains(all_bodies(server), "removed")) << run.output();
            EXPECT_FALSE(contains(all_bodies(server), "PROJECT-RAN"));
        }
        EXPECT_FALSE(fs::exists(fixture.marker)) << "a program of the project's ran";
    }
}

// A `.git` any local user made in /tmp, over a project in /tmp with none of its own: an unasked
// `cat /tmp/<file>` sees the private /tmp. Laid out in a mount namespace of the test's own, so the
// machine's /tmp is never touched: a fresh /tmp with the test's folders bound back into it. The
// orvik binary is run from a copy in the test's folder: a checkout under /tmp is under the tmpfs.
TEST(SandboxPrograms, ASharedTmpGitBindsNothingBack) {
    ORVIK_REQUIRE_BWRAP();
    Project project;
    const fs::path top = *std::next(project.dir.path().begin());  // the first folder below /
    const fs::path first = fs::path("/") / top / *std::next(project.dir.path().begin(), 2);
    if (top != "tmp" || ::geteuid() != 0 || !fs::exists("/usr/bin/unshare") || !fs::is_directory("/srv"))
        GTEST_SKIP() << "needs root, unshare, /srv and the test's folders under /tmp";
    const fs::path orvik = project.dir.path() / "own-bin/orvik";
    fs::create_directories(orvik.parent_path());
    fs::copy_file(ORVIK_BINARY, orvik);
    LoopbackServer server;
    project.use_server(server);
    const fs::path dl = project.dir.path() / "work/dl";
    project.dir.write("work/dl/README", "readme\n");
    project.env.erase("TMPDIR");
    // The home lies outside /tmp, as people's do: reached through the old /tmp's view at /srv.
    if (const auto home = project.env.find("HOME"); home != project.env.end() && home->second.starts_with("/tmp/"))
        home->second = "/srv" + home->second.substr(4);
    server.enqueue(reply_calls({Call{"c0", "Bash", nlohmann::json{{"command", "cat /tmp/build-env.txt"}}},
                                Call{"c1", "Bash", nlohmann::json{{"command", "ls -a /tmp"}}}}));
    server.enqueue(reply_text("Read."));
    const std::string script =
        "set -e; mount --make-rprivate /; mount --rbind /tmp /srv; mount -t tmpfs tmpfs /tmp; "
        "mkdir -p '" +
        first.string() + "'; mount --rbind '/srv" + first.string().substr(4) + "' '" + first.string() +
        "'; git init -q /tmp; echo 'TOKEN=TMP-CANARY' > /tmp/build-env.txt; cd '" + dl.string() + "'; exec \"$@\"";
    auto ran = orvik::platform::run_and_capture(
        {"unshare", "-m", "sh", "-c", script, "sh", orvik.string(), "read", "it"},
        {.cwd = dl, .env = project.env, .keep_secrets = true, .timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 0) << ran->stderr_data;
    ASSERT_EQ(server.requests().size(), 2u) << ran->stderr_data;
    const auto bodies = all_bodies(server);
    EXPECT_FALSE(contains(bodies, "TMP-CANARY")) << "the host's /tmp was bound back";
    const auto results = orvik::e2e::tool_results(server.requests()[1]);
    EXPECT_FALSE(contains(results.at("c1").dump(), "build-env")) << results.at("c1").dump();
}

}  // namespace
}  // namespace sandbox_programs_e2e
