// Project trust in the real binary: an untrusted project's [env] is ignored and said on stderr.
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Project;
using orvik::e2e::run_orvik;
using orvik::test::LoopbackServer;

// A project whose `.orvik.toml` sets [env], and a fake git whose status shows
// the variable: the start-up status lands in the request the model receives.
struct EnvProject {
    LoopbackServer server;
    Project project;
    orvik::test::TempDir bin;

    EnvProject() {
        project.use_server(server);
        project.dir.write(".orvik.toml", "[env]\nORVIK_PROBE = \"from-project\"\n");
        fs::create_directories(project.dir.path() / ".git");
        const auto git = bin.write("git", "#!/bin/sh\necho \"probe=[$ORVIK_PROBE]\"\n");
        fs::permissions(git, fs::perms(0755));
        project.env["PATH"] = bin.path().string() + ":" + project.env["PATH"];
        server.enqueue(orvik::e2e::reply_text("ok"));
    }
};

TEST(ProjectTrust, UntrustedProjectEnvIsIgnoredAndReported) {
    EnvProject p;
    const auto run = run_orvik(p.project, {"hi"});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(p.server.request_count(), 1u);
    EXPECT_NE(p.server.requests()[0].body.find("probe=[]"), std::string::npos) << p.server.requests()[0].body;
    EXPECT_NE(run.err.find("Untrusted project "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ignored .orvik.toml: [env] ORVIK_PROBE"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ORVIK_TRUST_PROJECT=1"), std::string::npos) << run.err;
}

TEST(ProjectTrust, TrustedByTheEnvironmentTheMergeHolds) {
    EnvProject p;
    p.project.env["ORVIK_TRUST_PROJECT"] = "1";
    const auto run = run_orvik(p.project, {"hi"});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(p.server.request_count(), 1u);
    EXPECT_NE(p.server.requests()[0].body.find("probe=[from-project]"), std::string::npos);
    EXPECT_EQ(run.err.find("Untrusted project"), std::string::npos) << run.err;
}

// In a repository whose git configuration names no programs trust cannot change how git
// runs: it starts once, during start-up, and its output reaches the first request.
TEST(ProjectTrust, GitStatusStartedAtStartUpRunsOnceAndReachesTheFirstRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* input;
    };
    for (const Case& c : {Case{"one-shot", {"hi"}, ""}, Case{"serve", {"serve"}, "{\"cmd\":\"run\",\"prompt\":\"hi\"}\n"}}) {
        LoopbackServer server;
        Project project;
        project.use_server(server);
        fs::create_directories(project.dir.path() / ".git");
        orvik::test::TempDir bin;
        const auto runs = bin.path() / "runs";
        const auto git = bin.write("git", "#!/bin/sh\necho x >> '" + runs.string() + "'\necho '?? early.txt'\n");
        fs::permissions(git, fs::perms(0755));
        project.env["PATH"] = bin.path().string() + ":" + project.env["PATH"];
        server.enqueue(orvik::e2e::reply_text("ok"));
        const auto run = run_orvik(project, c.args, c.input);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        ASSERT_EQ(server.request_count(), 1u) << c.name;
        EXPECT_NE(server.requests()[0].body.find("?? early.txt"), std::string::npos) << c.name;
        EXPECT_EQ(orvik::test::read_file(runs), "x\n") << c.name << ": git ran more than once";
    }
}

TEST(ProjectTrust, ConfigurationThatIsNoRegularFileFailsCleanly) {
    for (const char* target : {"/dev/zero", "/dev/stdin"}) {
        Project project;
        project.env["ORVIK_PROVIDER"] = "mock";
        fs::create_symlink(target, project.dir.path() / ".orvik.toml");
        const auto run = run_orvik(project, {"serve"}, "{\"type\":\"shutdown\"}\n");
        EXPECT_EQ(run.status, 1) << target << run.err;
        EXPECT_NE(run.err.find("failed to read config file: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
    }
}

}  // namespace
