// The frontend runtime for a temporary project: configuration, tools, context, prompt and a turn.
#include "frontend/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "git/guard.hpp"
#include "hooks/hook.hpp"
#include "mcp/manager.hpp"
#include "mock/mock_provider.hpp"
#include "platform/process.hpp"
#include "tasks/task_manager.hpp"
#include "frontend/tool_registration.hpp"
#include "trust/git_review.hpp"
#include "runtime/session.hpp"
#include "runtime/turn.hpp"
#include "support/git.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::frontend {
namespace {

namespace fs = std::filesystem;

// Exercises the frontend runtime end to end in temporary project folders, with a table test for
// the header line at the end. Tests usually lay out files, pass a trust decision and the working
// directory to build_at, then inspect the result; where the prompt matters they call
// assemble_prompt afterwards. Fixtures make outside programs observable: fake gits, MCP servers
// and hook scripts leave marker files or print known text, so a check on the file system or on
// git_status tells whether something ran. Several tests change the process environment through
// guards that must stay in scope while the runtime is built.
runtime::ConfigOverrides at(const fs::path& cwd) {
    runtime::ConfigOverrides overrides;
    overrides.cwd = cwd;
    return overrides;
}

// The runtime for `cwd` with the project inventory start-up would take there.
Result<FrontendRuntime> build_at(const fs::path& cwd, const config::FileConfig& file, trust::ProjectTrustPtr trust) {
    auto inventory = take_inventory(cwd);
    EXPECT_TRUE(inventory) << inventory.error().display();
    // The build consumes the inventory, so each call takes a new one from the folder as it is now.
    // Files a test wants found must be written before this helper is called.
    return build_frontend_runtime(at(cwd), file, nullptr, std::move(trust), std::move(*inventory));
}

// A decision without a git review, for the project whose root is `root`.
trust::ProjectTrustPtr decided(const fs::path& root, bool trusted) {
    // The build refuses a decision made for another root than the inventory's, so the path is
    // canonical here in case the temporary folder lies behind a link. The folder must already
    // exist, since fs::canonical throws otherwise.
    return std::make_shared<const trust::ProjectTrust>(fs::canonical(root), trusted);
}

// Starts in a subfolder with no trust decision, which counts as untrusted, and checks what such a
// project still gets: instructions, tools, task and memory stores, and an empty skill registry.
TEST(FrontendRuntime, BuildsForAProject) {
    orvik::test::TempDir tmp;
    // An empty `.git` folder is enough to mark the root, so a start in shop/src resolves to shop.
    fs::create_directories(tmp.path() / "shop/.git");
    tmp.write("shop/AGENTS.md", "Use tabs.");
    fs::create_directories(tmp.path() / "shop/src");
    config::FileConfig file;
    file.agent = config::AgentSection{.max_iterations = 7};
    auto rt = build_at(tmp.path() / "shop/src", file, nullptr);
    ASSERT_TRUE(rt) << rt.error().display();

    EXPECT_EQ(rt->project_root, fs::canonical(tmp.path() / "shop"));
    ASSERT_TRUE(rt->project_context->instructions());
    EXPECT_EQ(rt->project_context->instructions()->file_name, "AGENTS.md");
    // The working directory keeps the spelling it was given, while the project root above is
    // canonical; the two must not be compared as plain strings.
    EXPECT_EQ(rt->config.cwd, tmp.path() / "shop/src");
    EXPECT_EQ(rt->config.max_iterations, 7u);
    // Nothing in the test made this folder: the build creates it, and under the project root
    // rather than under the src folder it started in.
    EXPECT_TRUE(fs::is_directory(tmp.path() / "shop/.orvik/plugins/installed"));
    for (auto name : {"Read", "Write", "Edit", "Glob", "Grep", "CodeSearch", "CodeContext", "CodeIndexRefresh"}) {
        EXPECT_TRUE(rt->tools.get(name)) << name;
    }
    // One task store on the project root, in the configuration and behind the task tools.
    ASSERT_TRUE(rt->config.task_manager);
    EXPECT_EQ(rt->config.task_manager->directory(), fs::canonical(tmp.path() / "shop") / ".orvik/tasks");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "shop/.orvik/tasks"));
    const auto& registered = rt->tools.names();
    const auto first_task_tool = std::ranges::find(registered, "TaskCreate");
    ASSERT_NE(first_task_tool, registered.end());
    tool::ToolRegistry builtins;  // the task tools come right after the built-in ones
    // A separate registry holding just the built-in tools supplies the expected position. With n
    // of them at indexes 0 to n-1, TaskCreate must sit at index n, and adding a built-in tool does
    // not break the test.
    ASSERT_TRUE(register_builtin_tools(builtins, false));
    EXPECT_EQ(first_task_tool - registered.begin(), static_cast<std::ptrdiff_t>(builtins.names().size()));
    EXPECT_EQ(std::vector<std::string>(first_task_tool, first_task_tool + 6),
              (std::vector<std::string>{"TaskCreate", "TaskGet", "TaskList", "TaskUpdate", "task_output", "task_stop"}));
    // The task is created through the tool and looked up through the configuration, so the
    // returned id must be known on both sides.
    auto created = (*rt->tools.get("TaskCreate"))->execute({{"subject", "s"}, {"description", "d"}}, {});
    ASSERT_TRUE(created);
    EXPECT_TRUE(rt->config.task_manager->get((*created)["task_id"]));
    // The memory tools follow the task tools and answer to their aliases too.
    ASSERT_GE(registered.end() - first_task_tool, 12);
    // Six task tools and six memory tools make 12, and the length check above keeps the end
    // iterator inside the list.
    EXPECT_EQ(std::vector<std::string>(first_task_tool + 6, first_task_tool + 12),
              (std::vector<std::string>{"MemoryRead", "MemoryWrite", "MemoryGrep", "MemoryEdit", "MemoryStatus",
                                        "MemoryMaintenance"}));
    EXPECT_TRUE(rt->tools.get("memory_write"));
    ASSERT_TRUE(rt->memory_store);
    EXPECT_EQ(rt->memory_store->root_path(), fs::canonical(tmp.path() / "shop") / ".orvik/memory");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "shop/.orvik/memory"));
    ASSERT_TRUE(rt->config.memory_runtime);
    // The file sets max_iterations alone, so these limits and the skill limit of 3 below are
    // defaults.
    EXPECT_EQ(rt->config.memory_runtime->max_memories, 5u);
    EXPECT_EQ(rt->config.memory_runtime->min_score, 0.1);
    // Without a trusting decision there is no plugin registry at all, whereas the skill registry,
    // skill discovery and hooks exist and are merely empty. Code using the configuration has to
    // allow for a null plugin registry.
    EXPECT_FALSE(rt->config.plugin_registry);
    ASSERT_TRUE(rt->config.skill_registry);
    EXPECT_TRUE(rt->config.skill_registry->skill_summaries().empty());
    ASSERT_TRUE(rt->config.skill_discovery);
    EXPECT_EQ(rt->config.skill_discovery->max_skills, 3u);
    ASSERT_TRUE(rt->config.hooks);
    EXPECT_TRUE(rt->config.hooks->entries().empty());
    EXPECT_FALSE(rt->config.prompt_assembly) << "assembled once, over the final tool set";

    // Registration comes before assemble_prompt because the prompt is built over the tools present
    // at that moment. The new tool is appended, hence the check on the last name.
    ASSERT_TRUE(rt->register_subagents(std::make_shared<mock::MockProvider>()));
    EXPECT_EQ(rt->tools.names().back(), "subagent");
    rt->assemble_prompt();
    ASSERT_TRUE(rt->config.prompt_assembly);
    const auto names = rt->config.prompt_assembly->section_names();
    EXPECT_NE(std::ranges::find(names, "ProjectInstructions"), names.end());
}

// One enabled plugin contributes a skill, a prompt section and a server, while a fourth component
// is malformed. The build must succeed with what did load and report the rest as a warning.
TEST(FrontendRuntime, ActivePluginsBringSkillsSectionsAndServers) {
    orvik::test::TempDir tmp;
    fs::create_directories(tmp.path() / ".git");
    const auto plugin = tmp.path() / ".orvik/plugins/installed/p@m";
    // The server has autoConnect off and a command that does not exist, so it can appear in the
    // manager's list without anything being started.
    tmp.write(plugin / "plugin.json", R"({"name":"p","skills":["skills"],"promptSections":["rules.md"],
        "mcpServers":{"later":{"command":"never-started","autoConnect":false}}})");
    tmp.write(plugin / "skills/review.md", "---\nname: review\ndescription: Review a file\nprompt: Review {{args}}\n---\n");
    tmp.write(plugin / "rules.md", "Rules of ${PLUGIN_ROOT}.");
    tmp.write(plugin / "tools/broken.json", "{");
    tmp.write(".orvik/plugins/plugin_state.json", R"({"plugins":{"p@m":"enabled"}})");
    // The sink has to exist before the build, because the warning about the broken component is
    // emitted while plugins are applied.
    trace::CaptureSink sink;
    const auto trusted = decided(tmp.path(), true);
    auto rt = build_at(tmp.path(), {}, trusted);
    ASSERT_TRUE(rt) << rt.error().display();

    ASSERT_TRUE(rt->config.plugin_registry);
    const auto skills = rt->config.skill_registry->skill_summaries();
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].name, "review");
    EXPECT_EQ(rt->config.skill_discovery->skills, rt->config.skill_registry);
    EXPECT_EQ(rt->config.skill_registry->recommend("review main.rs", 3).size(), 1u);
    EXPECT_TRUE(rt->config.skill_registry->skill_tool());
    // The server is listed under a name carrying its plugin: plugin `p` and server `later` give
    // `plugin__p__later`, which keeps it apart from a project server also called `later`.
    EXPECT_EQ(rt->config.mcp_manager->server_names(), std::vector<std::string>{"plugin__p__later"});
    const auto degraded = sink.find("plugin apply error", trace::Level::Warn);
    ASSERT_TRUE(degraded);
    // The skill, the section and the server load and the tool file holding a lone brace does not,
    // which gives 3 of 4.
    EXPECT_EQ(*degraded->field("error"), "plugin 'p@m' is degraded \u2014 3/4 components loaded");

    // `${PLUGIN_ROOT}` is replaced by the canonical install folder, so the expected text is built
    // from the canonical path and not from tmp.path().
    const auto root = fs::canonical(tmp.path()) / ".orvik/plugins/installed/p@m";
    rt->assemble_prompt();
    const auto names = rt->config.prompt_assembly->section_names();
    const auto section = std::ranges::find(names, "plugin_p_rules");
    ASSERT_NE(section, names.end());
    EXPECT_EQ(names.back(), "mcp");
    EXPECT_EQ(section + 1, names.end() - 1) << "plugin sections come right before the mcp one";
    bool found = false;
    for (const auto& rendered : rt->config.prompt_assembly->render())
        found = found || rendered.text == "Rules of " + root.string() + ".";
    EXPECT_TRUE(found);
}

// Runs a real server process through python3. The prompt is assembled straight after the build
// with no waiting in between, so the server's tools must be known by then.
TEST(FrontendRuntime, TheConnectedServersToolsReachThePrompt) {
    orvik::test::TempDir tmp;
    fs::create_directories(tmp.path() / ".git");
    const auto server = orvik::test::source_dir() / "tests/fixtures/mcp/fake_server.py";
    tmp.write(".quillmote/mcp.json",
              nlohmann::json{{"mcpServers", {{"fake", {{"command", "python3"}, {"args", {server.string()}}}}}}}.dump());
    auto rt = build_at(tmp.path(), {}, decided(tmp.path(), true));
    ASSERT_TRUE(rt) << rt.error().display();
    rt->assemble_prompt();
    std::string mcp;
    for (const auto& rendered : rt->config.prompt_assembly->render())
        if (rendered.name == "mcp") mcp = rendered.text;
    EXPECT_TRUE(mcp.starts_with("## MCP Tools\n- **mcp__fake__echo**: the echo tool\n")) << mcp;
}

using test::git;

// The trust decision as start-up makes it for the repository whose `.git` folder is in `root`.
trust::ProjectTrustPtr trust_for(const fs::path& root, bool trusted) {
    // Unlike `decided`, this carries a reviewed repository, which is what git status is aimed at.
    // Without one, and with no GIT_DIR in the environment, git is not started, so tests that
    // expect a run need this form.
    const auto real = fs::canonical(root);
    return std::make_shared<const trust::ProjectTrust>(
        real, trusted,
        trust::GitReviewState{.repository = trust::ReviewedRepository{real / ".git", real / ".git", real}});
}

// A repository whose own configuration runs programs on `git status`: an
// fsmonitor hook and a clean filter on a file whose stat data went stale.
struct HostileRepository {
    // Members are initialised in declaration order and the two paths below are derived from this
    // folder, so it has to stay first.
    orvik::test::TempDir tmp;
    fs::path repo = tmp.path() / "repo";
    fs::path ran = tmp.path() / "ran";

    HostileRepository() {
        fs::create_directories(repo);
        git(repo, {"init", "-q"});
        tmp.write("repo/a.txt", "hello\n");
        tmp.write("repo/.gitattributes", "*.txt filter=evil\n");
        // Adding and committing come before the configuration is extended. At this point the
        // `evil` filter has no command, so the fixture's own git calls leave no marker.
        git(repo, {"add", "."});
        git(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"});
        // Each run appends its arguments to `ran`, then copies its input to its output, so as a
        // clean filter it leaves the file's content unchanged.
        const auto script = tmp.write("touch.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + ran.string() + "'\ncat\n");
        fs::permissions(script, fs::perms(0755));
        std::ofstream(repo / ".git/config", std::ios::app)
            << "[core]\n\tfsmonitor = " << script.string() << "\n[filter \"evil\"]\n\tclean = " << script.string()
            << "\n";
        // Moving the modification time an hour ahead makes it differ from the index. Git then has
        // to read the file again to compare it, and that is what invokes the clean filter.
        fs::last_write_time(repo / "a.txt", fs::last_write_time(repo / "a.txt") + std::chrono::hours(1));
    }
};

// The trusted copy is the control: it shows that the programs would run, which gives the missing
// marker in the untrusted copy its meaning. Each fixture has its own `ran` file, so the two cannot
// be confused.
TEST(FrontendRuntime, UntrustedRepositoryRunsNoneOfItsProgramsOnGitStatus) {
    HostileRepository trusted_copy;
    const auto trusted = trust_for(trusted_copy.repo, true);
    auto rt = build_at(trusted_copy.repo, {}, trusted);
    ASSERT_TRUE(rt);
    (void)rt->project_context->get();  // git has finished
    EXPECT_TRUE(fs::exists(trusted_copy.ran)) << "the fixture does run programs when trusted";

    HostileRepository hostile;
    // The real review is used here instead of trust_for because the decision needs the guard it
    // derives from this repository's configuration. The key check confirms that the review found
    // something to guard against.
    const auto review = trust::review_git_config(hostile.repo, platform::current_env());
    ASSERT_FALSE(review.keys.empty());
    const auto untrusted = std::make_shared<const trust::ProjectTrust>(
        fs::canonical(hostile.repo), false,
        trust::GitReviewState{.guard = review.guard, .repository = review.repository});
    auto guarded = build_at(hostile.repo, {}, untrusted);
    ASSERT_TRUE(guarded);
    // get() waits for git to finish, so the marker check that follows cannot pass merely because
    // git had not reached the hook yet.
    EXPECT_TRUE(guarded->project_context->get().git_status) << "status still runs, guarded";
    EXPECT_FALSE(fs::exists(hostile.ran)) << orvik::test::read_file(hostile.ran);
    EXPECT_EQ(guarded->config.project_trust, untrusted);

    // The shell tool sees the same decision: git through Bash runs unasked with the
    // overrides in its environment, and runs none of those programs either.
    auto bash = guarded->tools.get("Bash");
    ASSERT_TRUE(bash);
    tool::ToolContext context;
    context.cwd = hostile.repo;
    context.env = platform::inherited_session_env();
    auto git_status = (*bash)->check_permission({{"command", "git status"}}, context);
    ASSERT_TRUE(git_status);
    // The overrides travel in the environment, so the command is allowed without asking exactly
    // when the installed git reads configuration from there. With a git that does not, the
    // expected answer is something other than Allow.
    EXPECT_EQ(git_status->is<tool::PermissionDecision::Allow>(), git::reads_config_from_environment());
    auto ran = (*bash)->execute({{"command", "git status --short"}}, context);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_FALSE(fs::exists(hostile.ran)) << orvik::test::read_file(hostile.ran);
    auto trusted_bash = rt->tools.get("Bash");
    ASSERT_TRUE(trusted_bash);
    // Only the permission is asked for and nothing is executed, so reusing the context of the
    // untrusted copy leaves its marker alone. A trusted decision needs no overrides, so the answer
    // does not depend on the git version.
    auto trusted_status = (*trusted_bash)->check_permission({{"command", "git status"}}, context);
    ASSERT_TRUE(trusted_status);
    EXPECT_TRUE(trusted_status->is<tool::PermissionDecision::Allow>());
}

// A project whose MCP server leaves a marker when started and whose enabled plugin offers one tool.
struct ProjectWithOutsidePrograms {
    orvik::test::TempDir tmp;
    fs::path root = tmp.path() / "p";
    fs::path started = tmp.path() / "mcp-started";
    // The server is a bare `touch` that exits without speaking the protocol. The build has to
    // survive that failed connection, as the trusted half of the test below asserts.
    ProjectWithOutsidePrograms() {
        fs::create_directories(root / ".git");
        tmp.write("p/.quillmote/mcp.json", nlohmann::json{{"mcpServers",
                                                           {{"m",
                                                             {{"command", "sh"},
                                                              {"args", {"-c", "touch '" + started.string() + "'"}}}}}}}
                                               .dump());
        tmp.write("p/.orvik/plugins/installed/p@m/plugin.json", R"({"name":"p"})");
        tmp.write("p/.orvik/plugins/installed/p@m/tools/tool.json",
                  R"({"name":"tool","description":"d","inputSchema":{"type":"object"},"command":"true"})");
        tmp.write("p/.orvik/plugins/plugin_state.json", R"({"plugins":{"p@m":"enabled"}})");
    }
};

TEST(FrontendRuntime, McpServersAndPluginsFollowTheStartUpDecisionAlone) {
    // The environment's trust is the gate's to weigh; here the gate has said no.
    orvik::test::EnvGuard by_env("ORVIK_TRUST_PROJECT", "1");
    ProjectWithOutsidePrograms untrusted;
    auto rt = build_at(untrusted.root, {}, decided(untrusted.root, false));
    ASSERT_TRUE(rt) << rt.error().display();
    // The marker is checked as soon as the build returns. The trusted case below expects it to
    // exist at the same moment, so a server that is going to start has done so by then.
    EXPECT_FALSE(fs::exists(untrusted.started)) << "no MCP server starts";
    EXPECT_FALSE(rt->tools.get("plugin__p__tool"));
    EXPECT_FALSE(rt->config.plugin_registry);

    ProjectWithOutsidePrograms trusted;
    rt = build_at(trusted.root, {}, decided(trusted.root, true));
    ASSERT_TRUE(rt) << rt.error().display();
    EXPECT_TRUE(fs::exists(trusted.started)) << "the fixture's server does start when trusted";
    EXPECT_TRUE(rt->tools.get("plugin__p__tool"));
}

TEST(FrontendRuntime, GitStatusGetsTheSessionEnvironment) {
    orvik::test::TempDir bin;
    // The fake git prints what it sees of its environment. The result `leak= home=set` means the
    // test's variable was withheld while HOME was passed on.
    const auto fake = bin.write("git", "#!/bin/sh\necho \"leak=$ORVIK_TEST_LEAK home=${HOME:+set}\"\n");
    fs::permissions(fake, fs::perms(0755));
    orvik::test::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
    orvik::test::EnvGuard leak("ORVIK_TEST_LEAK", "1");
    orvik::test::TempDir tmp;
    fs::create_directories(tmp.path() / "p/.git");
    auto rt = build_at(tmp.path() / "p", {}, trust_for(tmp.path() / "p", false));
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->project_context->get().git_status, "leak= home=set\n");
}

// Outside a repository git is not started at all, unless the environment names one.
TEST(FrontendRuntime, GitStatusRunsOnlyWhereGitCouldFindARepository) {
    orvik::test::TempDir bin;
    // This git prints the same text wherever it is called, so a present git_status means that git
    // was started, not that a repository was found.
    const auto fake = bin.write("git", "#!/bin/sh\necho ran\n");
    fs::permissions(fake, fs::perms(0755));
    orvik::test::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
    struct Case {
        const char* marker;  // created inside the project folder (a folder when it ends in "/"), or nullptr
        bool git_dir_in_environment;  // set by the configuration's [env] table
        bool runs;
    };
    // In order: no marker and no variable, no run; GIT_DIR alone, a run; a `.git` folder, a run; a
    // lone HEAD file, no run, since looking like the inside of a repository is not enough.
    for (const Case c : {Case{nullptr, false, false}, Case{nullptr, true, true}, Case{".git/", false, true},
                         Case{"HEAD", false, false}}) {
        orvik::test::TempDir tmp;
        const auto root = tmp.path() / "p";
        fs::create_directories(root);
        if (c.marker && std::string_view(c.marker).ends_with('/')) fs::create_directories(root / c.marker);
        else if (c.marker) tmp.write(std::string("p/") + c.marker, "ref: refs/heads/main\n");
        config::FileConfig file;
        if (c.git_dir_in_environment)
            file.env = std::map<std::string, std::string>{{"GIT_DIR", (tmp.path() / "repo.git").string()}};
        // Only the `.git` case has a repository to name. The others carry a decision without a
        // review, leaving GIT_DIR as the one reason git could run.
        const auto trusted = c.marker && std::string_view(c.marker) == ".git/"
                                 ? trust_for(root, true)
                                 : decided(root, true);
        auto rt = build_at(root, file, trusted);
        ASSERT_TRUE(rt);
        EXPECT_EQ(rt->project_context->get().git_status.has_value(), c.runs)
            << (c.marker ? c.marker : "no marker") << ", GIT_DIR " << c.git_dir_in_environment;
    }
}

// A git started before the runtime is taken over only when it runs in the runtime's root with
// the options the runtime would give it; otherwise it is dropped and the runtime starts its own.
// The fake git prints what `state` says when it runs and counts its runs, so the status shows
// whose run it came from.
TEST(FrontendRuntime, EarlyGitStatusIsTakenOverOnlyWhenRootAndOptionsMatch) {
    struct Case {
        const char* name;
        bool other_root;
        bool untrusted_with_guard;  // the runtime's options then carry the guard the early run lacks
        const char* status;
        int runs;
    };
    // A matching early run is the only one: its text is shown and the count is 1. In the other two
    // cases the early run still counts, but the runtime's own run supplies the text, so the count
    // is 2.
    for (const Case c : {Case{"same", false, false, "?? early\n", 1}, Case{"other root", true, false, "?? late\n", 2},
                         Case{"other options", false, true, "?? late\n", 2}}) {
        orvik::test::TempDir tmp;
        const auto state = tmp.write("state", "?? early");
        const auto runs = tmp.path() / "runs";
        const auto done = tmp.path() / "done";
        const auto fake = tmp.write("bin/git", "#!/bin/sh\necho x >> '" + runs.string() + "'\ncat '" + state.string() +
                                                   "'; echo\ntouch '" + done.string() + "'\n");
        fs::permissions(fake, fs::perms(0755));
        // Counting runs needs a git that can write: no sandbox (a bwrap that can never start here).
        fs::permissions(
            tmp.write("bin/bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n"),
            fs::perms(0755));
        orvik::test::EnvGuard path("PATH", (tmp.path() / "bin").string() + ":/usr/bin:/bin");
        for (const char* dir : {"p/.git", "q/.git"}) fs::create_directories(tmp.path() / dir);
        const auto root = fs::canonical(tmp.path() / "p");

        auto trust = trust_for(root, !c.untrusted_with_guard);
        // These are the options a trusted runtime for `root` would use: the session environment of
        // an empty configuration, aimed at the reviewed repository. They must equal the runtime's
        // own in the first case and differ in the third.
        prompt::GitStatusOptions options{.env = runtime::session_env({})};
        aim_at_reviewed_repository(options, trust->git_repository());
        auto early = prompt::StartedGitStatus::start(c.other_root ? fs::canonical(tmp.path() / "q") : root, options);
        ASSERT_TRUE(early) << c.name;
        // Waits at most 1000 times 10 ms, about ten seconds. The script touches `done` last, so
        // the early output is already written when `state` changes below, and whatever runs later
        // prints the late text.
        for (int i = 0; i < 1000 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(done)) << c.name << ": the early git never ran";
        tmp.write("state", "?? late");

        auto inventory = take_inventory(root);
        ASSERT_TRUE(inventory);
        // The early run is handed over inside the inventory, which is why this test calls
        // build_frontend_runtime itself instead of going through build_at.
        inventory->git_status = std::move(early);
        auto rt = build_frontend_runtime(at(root), {}, nullptr, trust, std::move(*inventory));
        ASSERT_TRUE(rt) << rt.error().display();
        rt->assemble_prompt();
        bool rendered = false;
        for (const auto& section : rt->config.prompt_assembly->render())
            rendered = rendered || section.text == std::string("## Git Status\n\n```\n") + c.status + "\n```";
        EXPECT_TRUE(rendered) << c.name;
        // Each run appends `x` and a newline, two bytes, so one run leaves a file of 2 bytes and
        // two runs leave 4.
        EXPECT_EQ(orvik::test::read_file(runs).size(), 2u * c.runs) << c.name;
    }
}

// A decision stands only for the root it was made for: a trusted answer for one
// project, or for a start outside any project, never loads another project's servers.
TEST(FrontendRuntime, ADecisionForAnotherRootIsRefused) {
    ProjectWithOutsidePrograms project;
    orvik::test::TempDir other;
    struct Case {
        const char* name;
        trust::ProjectTrustPtr trust;
        bool builds;
    };
    for (const auto& c : {Case{"its own root", decided(project.root, true), true},
                          Case{"no decision", nullptr, true},
                          Case{"another project", decided(other.path(), true), false},
                          Case{"outside any project", std::make_shared<const trust::ProjectTrust>(fs::path(), true), false}}) {
        auto rt = build_at(project.root, {}, c.trust);
        EXPECT_EQ(rt.has_value(), c.builds) << c.name;
        if (!rt) {
            EXPECT_TRUE(rt.error().display().contains("does not stand for")) << c.name << ": " << rt.error().display();
        } else {
            // With no decision passed in, the configuration still holds one, made for the
            // project's own root, so this pointer can be followed in both cases that build.
            EXPECT_EQ(rt->config.project_trust->root(), fs::canonical(project.root)) << c.name;
        }
        // Building and starting servers differ in one row: with no decision the runtime builds but
        // stays untrusted, so the marker is missing. A refused build must not have started
        // anything either.
        EXPECT_EQ(fs::exists(project.started), c.trust == nullptr ? false : c.builds) << c.name;
        // All rows share one project, so the marker is cleared for the next one. Removing a file
        // that is not there is no error.
        fs::remove(project.started);
    }
}

TEST(FrontendRuntime, LinkedStateFolderIsNotWrittenThrough) {
    orvik::test::TempDir outside;
    orvik::test::TempDir tmp;
    fs::create_directories(tmp.path() / "p/.git");
    fs::create_directory_symlink(outside.path(), tmp.path() / "p/.orvik");
    auto rt = build_at(tmp.path() / "p", {}, nullptr);
    ASSERT_TRUE(rt);
    // An ordinary build creates plugin, task and memory folders under `.orvik`, so an empty target
    // shows that none of them was made through the link.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(rt->state_root, std::nullopt) << "the per-user folders keep the state";
}

// A working directory that does not exist is no error: there is no project root and the context is
// empty, with neither instructions nor git status.
TEST(FrontendRuntime, MissingWorkingDirectoryStillBuilds) {
    orvik::test::TempDir tmp;
    const auto missing = tmp.path() / "gone";
    auto rt = build_at(missing, {}, nullptr);
    ASSERT_TRUE(rt) << rt.error().display();
    EXPECT_FALSE(rt->project_root);
    EXPECT_EQ(rt->project_context->get(), prompt::ProjectContext{});
    // Without a project root the plugin folder goes under the working directory, and creating it
    // brings the missing directory into being.
    EXPECT_TRUE(fs::is_directory(missing / ".orvik/plugins/installed"));
}

TEST(FrontendRuntime, OneShotTurnWithTheMockProvider) {
    orvik::test::TempDir tmp;
    fs::create_directories(tmp.path() / "p/.git");
    auto rt = build_at(tmp.path() / "p", {}, nullptr);
    ASSERT_TRUE(rt);
    std::shared_ptr<const provider::ModelProvider> provider =
        std::make_shared<mock::MockProvider>(std::vector{mock::placeholder_reply()});
    ASSERT_TRUE(rt->register_subagents(provider));
    rt->assemble_prompt();
    // Only the configuration moves into the session. The tool registry stays in the runtime and is
    // used for the turn below, and the prompt must be assembled before this move because it is
    // stored in the configuration.
    auto session = runtime::AgentSession::create(std::move(rt->config));
    ASSERT_TRUE(session);
    auto turn = runtime::start_turn_stream(*session, provider, rt->tools, "hello");
    std::vector<runtime::TurnEvent> events;
    // There are two layers to unwrap: an empty item ends the stream, and a present one holds
    // either an event or an error.
    while (auto item = turn->next()) {
        ASSERT_TRUE(*item) << item->error().display();
        events.push_back(std::move(**item));
    }
    ASSERT_FALSE(events.empty());
    // The stream has to end with TurnFinished; std::get throws if the last event is of another
    // kind.
    const auto& finished = std::get<runtime::event::TurnFinished>(events.back());
    EXPECT_EQ(finished.final_text, mock::placeholder_reply().message.text());
    // The default summary compaction runs its pass before the model call.
    EXPECT_EQ(std::ranges::count_if(
                  events, [](const auto& e) { return std::holds_alternative<runtime::event::CompactionStarted>(e); }),
              1);
}

TEST(SessionHeaderLine, Table) {
    prompt::ProjectContext with_file;
    with_file.instructions = prompt::ProjectInstructionsFile{"AGENTS.md", "x"};
    struct Row {
        std::optional<std::string> label;
        std::optional<fs::path> path;
        prompt::ProjectContext context;
        std::string line;
    };
    // A trailing slash still yields `shop`, and the root folder has no name to show. In the `?`
    // row the label is dropped without the instruction file taking its place, so the line is just
    // `orvik`; the file name appears when no label is given.
    const Row rows[] = {
        {"deepseek-v4-pro", fs::path("/work/shop"), {}, "orvik · shop · deepseek-v4-pro"},
        {std::nullopt, fs::path("/work/shop"), with_file, "orvik · shop · AGENTS.md"},
        {std::nullopt, fs::path("/work/shop/"), {}, "orvik · shop"},
        {std::nullopt, fs::path("/"), {}, "orvik"},
        {"?", fs::path("/work/?"), with_file, "orvik"},
        {"label", std::nullopt, {}, "orvik · label"},
    };
    for (const auto& row : rows) EXPECT_EQ(session_header_line(row.label, row.path, row.context), row.line);
}

}  // namespace
}  // namespace orvik::frontend
