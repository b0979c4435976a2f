// Start-up's decisions as the runtime takes them over: how often git status runs, and the sandbox set by the answer.
#include "frontend/startup_decision.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "frontend/runtime.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/settings.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::frontend {
namespace {

namespace fs = std::filesystem;

struct AnswersYes final : trust::TrustPrompt {
    bool ask(const fs::path&, std::span<const trust::TrustSubject>, std::string_view) override { return true; }
};

struct NeverAsked final : trust::TrustPrompt {
    bool ask(const fs::path&, std::span<const trust::TrustSubject>, std::string_view) override {
        ADD_FAILURE() << "a project with nothing to trust asks nothing";
        return false;
    }
};

// A repository whose every `git status` is counted: the real git behind a script that
// numbers its status runs and prints the number first, so the status shows whose run it is.
struct CountedProject {
    orvik::test::TempDir tmp;
    fs::path root = tmp.path() / "p";
    fs::path runs = tmp.path() / "runs";
    fs::path limits = tmp.path() / "limits";
    std::optional<orvik::test::EnvGuard> path;

    explicit CountedProject(bool repository) {
        fs::create_directories(root);
        if (repository) orvik::test::git(root, {"init", "-q"});
        root = fs::canonical(root);
        const auto git = tmp.write("bin/git", "#!/bin/sh\nfor a; do if [ \"$a\" = status ]; then echo x >> '" +
                                                  runs.string() + "'; echo \"run-$(wc -l < '" + runs.string() +
                                                  "')\"; fi; done\nexec /usr/bin/git \"$@\"\n");
        fs::permissions(git, fs::perms(0755));
        // Counting needs a git that can write: no sandbox (a bwrap that can never start here),
        // which notes the data limit (KiB) it was started with.
        fs::permissions(tmp.write("bin/bwrap", "#!/bin/sh\nulimit -d >> '" + limits.string() +
                                                   "'\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n"),
                        fs::perms(0755));
        path.emplace("PATH", (tmp.path() / "bin").string() + ":/usr/bin:/bin");
    }
    int count() const { return fs::exists(runs) ? int(orvik::test::read_file(runs).size() / 2) : 0; }

    ProjectInventory inventory() const {
        auto taken = take_inventory(root, {.trust_env = runtime::session_env({})});
        EXPECT_TRUE(taken) << taken.error().display();
        return std::move(*taken);
    }
    StartupDecision decide(ProjectInventory& inventory, trust::TrustPrompt* prompt, bool by_environment,
                           bool start_git_status) const {
        return decide_startup(std::nullopt, inventory,
                              {.trusted_by_environment = by_environment,
                               .record_path = tmp.path() / "trusted-projects.json",
                               .prompt = prompt,
                               .start_git_status = start_git_status});
    }
};

// A git status started before the decision runs confined under the limit the decision
// gives: here the untrusted project's own, tighter than the default, which holds untrusted.
TEST(StartupDecision, AnEarlyConfinedGitStatusStartsUnderTheDecisionsLimit) {
    CountedProject p(true);
    p.tmp.write("p/.orvik.toml", "[agent]\nsandbox_data_limit_mb = 64\n");
    auto inventory = p.inventory();
    auto decision = p.decide(inventory, nullptr, false, true);
    ASSERT_FALSE(decision.trust->is_trusted());
    ASSERT_TRUE(inventory.git_status && inventory.git_status->options().guard);
    (void)prompt::PendingProjectContext(std::move(*inventory.git_status)).get();
    // The process's one sandbox is set up at its first start: an earlier test may have had it.
    if (!fs::exists(p.limits)) GTEST_SKIP() << "the sandbox was set up by an earlier test of this process";
    const auto limits = orvik::test::read_file(p.limits);
    EXPECT_EQ(limits.substr(0, limits.find('\n')), std::to_string(64 * 1024));
}

enum class Way { Environment, Record, Prompt, NoTerminal, NothingAsks, NoRepository, RecordedMeanwhile };

// Each way a start decides, with git status started before the decision or not: whether
// it started early, how many runs there are once the runtime has the status, and which
// run's output it shows. The runtime takes the early run over only when its decision is the
// one the run was started for; a trust recorded in between makes it start its own.
// The sandbox is set from the decision: the project's larger limit holds only when trusted.
TEST(StartupDecision, GitStatusRunsOnceForTheDecisionAndTheSandboxFollowsIt) {
    constexpr std::uint64_t kLarge = 1 << 20;  // MiB, above any default: a subject when untrusted
    struct Case {
        const char* name;
        Way way;
        bool start_git_status;
        bool early;
        bool trusted;
        int runs;
        std::optional<std::uint64_t> limit_mb;  // the sandbox's, none: the default
    };
    const Case cases[] = {
        {"trusted by the environment", Way::Environment, true, true, true, 1, kLarge},
        {"trusted by the environment, no early start", Way::Environment, false, false, true, 1, kLarge},
        {"trusted by a record", Way::Record, true, false, true, 1, kLarge},
        {"trusted by a record, no early start", Way::Record, false, false, true, 1, kLarge},
        {"trusted at the prompt", Way::Prompt, true, false, true, 1, kLarge},
        {"trusted at the prompt, no early start", Way::Prompt, false, false, true, 1, kLarge},
        {"untrusted without a terminal", Way::NoTerminal, true, true, false, 1, std::nullopt},
        {"untrusted without a terminal, no early start", Way::NoTerminal, false, false, false, 1, std::nullopt},
        {"nothing asks", Way::NothingAsks, true, true, false, 1, 64},
        {"nothing asks, no early start", Way::NothingAsks, false, false, false, 1, 64},
        {"no repository", Way::NoRepository, true, false, false, 0, std::nullopt},
        {"a trust recorded after the early start", Way::RecordedMeanwhile, true, true, true, 2, kLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountedProject p(c.way != Way::NoRepository);
        p.tmp.write("p/.orvik.toml", fmt::format("[agent]\nsandbox_data_limit_mb = {}\n",
                                                 c.way == Way::NothingAsks ? 64 : kLarge));
        AnswersYes yes;
        NeverAsked never;
        if (c.way == Way::Record) {
            auto first = p.inventory();
            ASSERT_TRUE(p.decide(first, &yes, false, false).trust->is_trusted());
        }
        trust::TrustPrompt* prompt = c.way == Way::Prompt ? static_cast<trust::TrustPrompt*>(&yes)
                                     : c.way == Way::NothingAsks ? &never
                                                                 : nullptr;
        auto inventory = p.inventory();
        auto decision = p.decide(inventory, prompt, c.way == Way::Environment, c.start_git_status);
        ASSERT_EQ(inventory.git_status.has_value(), c.early);
        if (c.early) {
            EXPECT_EQ(inventory.git_status->options().guard.has_value(), c.way != Way::Environment);
        }

        if (c.way == Way::RecordedMeanwhile) {
            // The early run has counted itself before the runtime, holding the other decision, drops it.
            for (int i = 0; i < 1000 && p.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto again = p.inventory();
            decision = p.decide(again, &yes, false, false);
        }
        EXPECT_EQ(decision.trust->is_trusted(), c.trusted);
        EXPECT_EQ(sandbox::current_settings().data_limit_bytes,
                  c.limit_mb ? std::optional(*c.limit_mb * sandbox::kMiB) : std::nullopt);
        auto rt = build_frontend_runtime({.cwd = p.root}, decision.config, nullptr, decision.trust, std::move(inventory));
        ASSERT_TRUE(rt) << rt.error().display();
        const auto status = rt->project_context->get().git_status;
        EXPECT_EQ(p.count(), c.runs);
        if (c.runs == 0) {
            EXPECT_FALSE(status);
        } else {
            EXPECT_TRUE(status && status->starts_with(fmt::format("run-{}\n", c.runs))) << status.value_or("none");
        }
    }
}

}  // namespace
}  // namespace orvik::frontend
