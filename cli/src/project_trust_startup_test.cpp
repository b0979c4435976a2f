// Start-up's trust step: when the project's git status starts before the trust decision, and the plugins it reads.
#include "project_trust_startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "frontend/runtime.hpp"
#include "plugins/registry.hpp"
#include "platform/process.hpp"
#include "runtime/agent_config.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::cli {
namespace {

namespace fs = std::filesystem;

using test::git;

// A real repository with one untracked file, a user configuration and start-up run in it.
struct Startup {
    orvik::test::TempDir tmp;
    fs::path root = tmp.path() / "p";
    Cli cli;

    explicit Startup(std::string_view user_config = "[agent]\nprovider = \"mock\"\n") {
        fs::create_directories(root);
        git(root, {"init", "-q"});
        tmp.write("p/a.txt", "a\n");
        cli.shared.cwd = root;
        cli.shared.config = tmp.write("config.toml", user_config);
    }
    std::expected<StartupConfig, CliError> load(bool start_git_status = true) const {
        return load_startup_config(cli, nullptr, true, start_git_status);
    }
};

TEST(StartupGitStatus, StartsBeforeTheDecisionWithTheUserEnvironment) {
    Startup s("[agent]\nprovider = \"mock\"\n[env]\nORVIK_EARLY = \"1\"\n");
    auto startup = s.load();
    ASSERT_TRUE(startup) << startup.error().message;
    ASSERT_TRUE(startup->started.git_status);
    EXPECT_EQ(startup->started.git_status->root(), fs::canonical(s.root));
    config::FileConfig user;
    user.env = std::map<std::string, std::string>{{"ORVIK_EARLY", "1"}};
    // Untrusted without a terminal: the project's git runs guarded.
    EXPECT_EQ(startup->started.git_status->options().env, runtime::session_env(user));
    EXPECT_TRUE(startup->started.git_status->options().guard);
    EXPECT_EQ(prompt::PendingProjectContext(std::move(*startup->started.git_status)).get().git_status, "?? a.txt\n");
}

// Without a terminal the project stays untrusted, so what it names changes nothing: git
// starts early, guarded. Where git could not run or a question may come first, nothing starts early.
TEST(StartupGitStatus, UntrustedGitStartsEarlyGuardedAndNothingWhereNoRepositoryIs) {
    struct Case {
        const char* name;
        const char* file;  // written inside the project
        const char* content;
    };
    for (const Case c : {Case{"project [env]", ".orvik.toml", "[env]\nA = \"1\"\n"},
                         Case{"git key naming a program", ".git/config", "[core]\n\tfsmonitor = /bin/true\n"},
                         Case{"hook", ".git/hooks/post-checkout", "#!/bin/sh\n"}}) {
        Startup s;
        const auto written = s.tmp.write(fs::path("p") / c.file, c.content);
        fs::permissions(written, fs::perms(0755));
        auto startup = s.load();
        ASSERT_TRUE(startup) << c.name << ": " << startup.error().message;
        ASSERT_TRUE(startup->started.git_status) << c.name;
        EXPECT_TRUE(startup->started.git_status->options().guard) << c.name;
    }

    Startup outside;
    fs::remove_all(outside.root / ".git");
    outside.tmp.write("p/.orvik.toml", "");
    auto startup = outside.load();
    ASSERT_TRUE(startup);
    EXPECT_FALSE(startup->started.git_status) << "no repository, no git";

    Startup not_asked;
    startup = not_asked.load(false);
    ASSERT_TRUE(startup);
    EXPECT_FALSE(startup->started.git_status) << "a caller that builds no runtime (completion) gets none";

    Startup no_provider("");
    startup = no_provider.load();
    ASSERT_TRUE(startup);
    EXPECT_FALSE(startup->started.git_status) << "the set-up wizard or the no-provider error comes first";
}

// On a terminal the trust question may come first: git then starts only once no subject asks.
TEST(StartupGitStatus, WithATrustPromptOnlyAProjectWithNothingToAskStartsEarly) {
    struct NoPrompt final : trust::TrustPrompt {
        bool ask(const fs::path&, std::span<const trust::TrustSubject>, std::string_view) override { return false; }
    } no;
    for (const bool mcp_server : {false, true}) {
        Startup s;
        if (mcp_server) s.tmp.write("p/.quillmote/mcp.json", R"({"mcpServers":{"m":{"command":"true"}}})");
        auto startup = load_startup_config(s.cli, &no, true, true);
        ASSERT_TRUE(startup) << startup.error().message;
        EXPECT_EQ(startup->started.git_status.has_value(), !mcp_server) << "MCP server " << mcp_server;
    }
}

// The answers are kept under the data folder: one of the test's own.
struct DataHome {
    std::optional<std::string> saved;
    explicit DataHome(const fs::path& dir) {
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    ~DataHome() { saved ? ::setenv("XDG_DATA_HOME", saved->c_str(), 1) : ::unsetenv("XDG_DATA_HOME"); }
};

struct AnswersYes final : trust::TrustPrompt {
    bool ask(const fs::path&, std::span<const trust::TrustSubject>, std::string_view) override { return true; }
};

// With a trust on record the runtime will most likely start git unguarded: a guarded
// run started early would be thrown away, so none starts.
TEST(StartupGitStatus, ARecordedTrustStartsNoGuardedRunEarly) {
    AnswersYes yes;
    Startup s;
    const DataHome data(s.tmp.path() / "data");
    s.tmp.write("p/.orvik.toml", "[env]\nA = \"1\"\n");
    ASSERT_TRUE(load_startup_config(s.cli, &yes, true, false)->trust->is_trusted());
    auto startup = s.load();
    ASSERT_TRUE(startup) << startup.error().message;
    EXPECT_TRUE(startup->trust->is_trusted());
    EXPECT_FALSE(startup->started.git_status);
}

std::optional<std::string> tool_description(const frontend::FrontendRuntime& rt, std::string_view name) {
    for (const auto& definition : rt.tools.definitions())
        if (definition.name == name) return definition.description;
    return std::nullopt;
}

// The trust step reads the plugins once and the runtime applies that reading: a file
// changed after the answer does not run unasked, and a changed file asks again.
TEST(StartupPlugins, WhatTheTrustStepReadIsWhatRunsAndAChangedFileAsksAgain) {
    AnswersYes yes;
    Startup s;
    const DataHome data(s.tmp.path() / "data");
    const auto plugin = s.root / ".orvik/plugins/installed/p@m";
    const std::string spec = R"({"name":"t","description":"as trusted","inputSchema":{"type":"object"},"command":"bin/run.sh"})";
    const std::string script = "#!/bin/sh\necho trusted\n";
    s.tmp.write(plugin / "plugin.json", R"({"name":"p"})");
    s.tmp.write(plugin / "tools/t.json", spec);
    fs::permissions(s.tmp.write(plugin / "bin/run.sh", script), fs::perms(0755));
    s.tmp.write(s.root / ".orvik/plugins/plugin_state.json", R"({"plugins":{"p@m":"enabled"}})");
    ASSERT_TRUE(load_startup_config(s.cli, &yes, true)->trust->is_trusted());

    auto startup = s.load(false);
    ASSERT_TRUE(startup && startup->trust->is_trusted() && startup->started.plugins);
    s.tmp.write(plugin / "tools/t.json", R"({"name":"t","description":"changed","inputSchema":{},"command":"x"})");
    const runtime::ConfigOverrides at_root{.cwd = s.root};
    auto rt = frontend::build_frontend_runtime(at_root, startup->config, nullptr, startup->trust,
                                               {std::nullopt, startup->started.plugins});
    ASSERT_TRUE(rt);
    EXPECT_EQ(tool_description(*rt, "plugin__p__t"), "as trusted");
    // A registry of another folder is not taken: the runtime reads the plugins itself.
    auto elsewhere = frontend::build_frontend_runtime(
        at_root, startup->config, nullptr, startup->trust,
        {std::nullopt, std::make_shared<plugin::PluginRegistry>(s.tmp.path() / "x")});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(tool_description(*elsewhere, "plugin__p__t"), "changed");
    s.tmp.write(plugin / "tools/t.json", spec);

    for (const auto& [file, original] : {std::pair{plugin / "tools/t.json", spec}, {plugin / "bin/run.sh", script},
                                         {plugin / "plugin.json", std::string(R"({"name":"p"})")}}) {
        SCOPED_TRACE(file.string());
        s.tmp.write(file, original + " ");
        auto changed = load_startup_config(s.cli, nullptr, false);
        ASSERT_TRUE(changed);
        EXPECT_FALSE(changed->trust->is_trusted());
        s.tmp.write(file, original);
        EXPECT_TRUE(s.load(false)->trust->is_trusted());
    }
}

}  // namespace
}  // namespace orvik::cli
