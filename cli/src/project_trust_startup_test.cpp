// Start-up's trust step: when the project's git status starts before the trust decision, and the plugins it reads.
#include "project_trust_startup.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "frontend/runtime.hpp"
#include "mode_runtime.hpp"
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
    ASSERT_TRUE(startup->inventory.git_status);
    EXPECT_EQ(startup->inventory.git_status->root(), fs::canonical(s.root));
    config::FileConfig user;
    user.env = std::map<std::string, std::string>{{"ORVIK_EARLY", "1"}};
    // Untrusted without a terminal: the project's git runs guarded.
    EXPECT_EQ(startup->inventory.git_status->options().env, runtime::session_env(user));
    EXPECT_TRUE(startup->inventory.git_status->options().guard);
    EXPECT_EQ(prompt::PendingProjectContext(std::move(*startup->inventory.git_status)).get().git_status, "?? a.txt\n");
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
        ASSERT_TRUE(startup->inventory.git_status) << c.name;
        EXPECT_TRUE(startup->inventory.git_status->options().guard) << c.name;
    }

    Startup outside;
    fs::remove_all(outside.root / ".git");
    outside.tmp.write("p/.orvik.toml", "");
    auto startup = outside.load();
    ASSERT_TRUE(startup);
    EXPECT_FALSE(startup->inventory.git_status) << "no repository, no git";

    Startup not_asked;
    startup = not_asked.load(false);
    ASSERT_TRUE(startup);
    EXPECT_FALSE(startup->inventory.git_status) << "a caller that builds no runtime (completion) gets none";

    Startup no_provider("");
    startup = no_provider.load();
    ASSERT_TRUE(startup);
    EXPECT_FALSE(startup->inventory.git_status) << "the set-up wizard or the no-provider error comes first";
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
        EXPECT_EQ(startup->inventory.git_status.has_value(), !mcp_server) << "MCP server " << mcp_server;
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
    EXPECT_FALSE(startup->inventory.git_status);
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
    ASSERT_TRUE(startup && startup->trust->is_trusted() && startup->inventory.plugins);
    s.tmp.write(plugin / "tools/t.json", R"({"name":"t","description":"changed","inputSchema":{},"command":"x"})");
    const runtime::ConfigOverrides at_root{.cwd = s.root};
    auto rt = frontend::build_frontend_runtime(at_root, startup->config, nullptr, startup->trust,
                                               std::move(startup->inventory));
    ASSERT_TRUE(rt);
    EXPECT_EQ(tool_description(*rt, "plugin__p__t"), "as trusted");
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

// How often each watched file is opened, as the kernel reports it. Closes are watched
// too: the kernel folds an event into an identical one still unread, and an open is
// then always followed by a close before the next open.
class OpenCounter {
public:
    OpenCounter() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenCounter() { ::close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    void watch(const fs::path& file) {
        const int wd = ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE);
        ASSERT_GE(wd, 0) << file;
        files_[wd] = file;
    }
    std::map<fs::path, int> opens() {
        std::map<fs::path, int> counts;
        for (const auto& [wd, file] : files_) counts[file] = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->mask & IN_OPEN) ++counts[files_[event->wd]];
                at += sizeof(inotify_event) + event->len;
            }
        }
        return counts;
    }

private:
    int fd_;
    std::map<int, fs::path> files_;
};

// One start, from the configuration files to the assembled prompt, reads each project
// file once: the trust step and the runtime share one inventory, and the plugin's
// prompt section goes into the one prompt the start assembles.
TEST(StartupInventory, AWholeStartReadsEachProjectFileOnce) {
    Startup s;
    fs::remove_all(s.root / ".git");
    const orvik::test::EnvGuard trusted("ORVIK_TRUST_PROJECT", "1");
    const DataHome data(s.tmp.path() / "data");
    const auto plugin = s.root / ".orvik/plugins/installed/p@m";
    const std::vector<fs::path> files = {
        s.tmp.write(s.root / ".orvik.toml", "[agent]\nmax_iterations = 3\n"),
        s.tmp.write(s.root / ".quillmote/mcp.json", R"({"mcpServers":{"m":{"command":"never","autoConnect":false}}})"),
        s.tmp.write(s.root / ".orvik/plugins/plugin_state.json", R"({"plugins":{"p@m":"enabled"}})"),
        s.tmp.write(plugin / "plugin.json", R"({"name":"p","promptSections":["rules.md"]})"),
        s.tmp.write(plugin / "tools/t.json", R"({"name":"t","description":"d","inputSchema":{"type":"object"},"command":"true"})"),
        s.tmp.write(plugin / "rules.md", "Plugin rules."),
    };
    OpenCounter counter;
    for (const auto& file : files) counter.watch(file);

    auto startup = s.load();
    ASSERT_TRUE(startup) << startup.error().message;
    ASSERT_TRUE(startup->trust->is_trusted());
    auto mode = set_up_mode({.options = s.cli.shared,
                             .config = startup->config,
                             .diagnostics_config = startup->diagnostics,
                             .trust = startup->trust,
                             .inventory = std::move(startup->inventory)},
                            {});
    ASSERT_TRUE(mode) << mode.error().message;
    for (const auto& [file, opens] : counter.opens()) EXPECT_EQ(opens, 1) << file;

    EXPECT_TRUE(mode->rt.tools.get("plugin__p__t"));
    EXPECT_EQ(mode->rt.config.mcp_manager->server_names(), std::vector<std::string>{"m"});
    EXPECT_EQ(mode->rt.config.max_iterations, 3u);
    std::vector<std::string> sections;
    for (const auto& rendered : mode->rt.config.prompt_assembly->render()) sections.push_back(rendered.text);
    EXPECT_EQ(std::ranges::count(sections, "Plugin rules."), 1);
}

}  // namespace
}  // namespace orvik::cli
