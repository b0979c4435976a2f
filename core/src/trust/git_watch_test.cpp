// Tests for the trust a sub-agent's worktree runs with: its own review, kept current, never the main checkout's.
#include "trust/git_review.hpp"
#include "trust/git_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "git/guard.hpp"
#include "platform/env.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;
using test::git;

bool overrides(const ProjectTrust& trust, std::string_view key) {
    const auto guard = trust.git_guard();
    const auto& all = guard->overrides();
    return std::any_of(all.begin(), all.end(), [&](const git::ConfigOverride& o) { return o.key == key; });
}

// The untrusted decision start-up makes for `root`, its git kept current.
ProjectTrustPtr untrusted_project(const fs::path& root) {
    const auto env = platform::current_env();
    const auto review = review_git_config(root, env);
    return std::make_shared<const ProjectTrust>(root, false, review_state(review),
                                                std::make_shared<GitReviewWatch>(root, env, review));
}

// Mended: a sub-agent's worktree was judged by the main checkout's review, which asks
// for a worktree with its own configuration and misses what only the worktree holds.
// Each configuration here is made after the add and after the child's review.
TEST(WorktreeTrust, AChildsGitFollowsItsWorktreesOwnReview) {
    const struct {
        const char* name;
        const char* key;  // the worktree's review overrides it, the main's does not
        bool main_asks;   // the main checkout's review asks for git in the worktree
        void (*configure)(const fs::path& main, const fs::path& worktree);
    } cases[] = {
        {"config.worktree set after the add", "diff.external", true,
         [](const fs::path& main, const fs::path&) {
             git(main, {"config", "extensions.worktreeConfig", "true"});
             std::ofstream(main / ".git/worktrees/a/config.worktree") << "[diff]\n\texternal = ./x.sh\n";
         }},
        {".gitmodules only the worktree has", "submodule.w.ignore", false,
         [](const fs::path&, const fs::path& worktree) {
             std::ofstream(worktree / ".gitmodules") << "[submodule \"w\"]\n\tpath = w\n\turl = ../w\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path main = fs::canonical(dir.path()) / "main";
        fs::create_directories(main);
        git(main, {"init", "-q", "-b", "main"});
        git(main, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
        const auto project = untrusted_project(main);
        const fs::path worktree = main / ".worktrees/subagents/a";
        git(main, {"worktree", "add", "-q", "--detach", worktree.string(), "HEAD"});
        git::note_project_changed();

        const auto child = worktree_trust(project, worktree, platform::current_env());
        ASSERT_NE(child, project);
        c.configure(main, worktree);

        EXPECT_FALSE(child->is_trusted());
        EXPECT_EQ(child->root(), worktree);
        ASSERT_TRUE(child->git_repository());
        EXPECT_EQ(child->git_repository()->work_tree, worktree);
        EXPECT_TRUE(child->git_may_run());
        EXPECT_FALSE(child->git_repository_reason(worktree, false));
        EXPECT_TRUE(overrides(*child, c.key));

        // The main checkout's review answers otherwise: it asks, or lets git run without the override.
        const auto main_reason = project->git_repository_reason(worktree, false);
        EXPECT_EQ(main_reason.has_value(), c.main_asks) << main_reason.value_or("");
        if (!c.main_asks) {
            EXPECT_FALSE(overrides(*project, c.key));
        }
    }
}

bool overrides_key(const GitReviewState& state, std::string_view key) {
    const auto& all = state.guard.overrides();
    return std::any_of(all.begin(), all.end(), [&](const git::ConfigOverride& o) { return o.key == key; });
}

// Mended: the overrides were fixed at start-up, so a `diff.external` written into
// `.git/config` later ran on the next unasked `git diff`.
TEST(GitReviewWatch, FollowsTheConfigurationAndWhatThePersonAllowed) {
    test::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    git(top, {"init", "-q", "-b", "main"});
    GitReviewWatch watch(top, platform::current_env(), review_git_config(top, platform::current_env()));
    const auto first = watch.current();
    EXPECT_FALSE(overrides_key(*first, "diff.external"));
    EXPECT_EQ(watch.current(), first) << "nothing changed: no review, the same answer";

    std::ofstream(top / ".git/config", std::ios::app) << "[diff]\n\texternal = ./x.sh\n";
    EXPECT_TRUE(overrides_key(*watch.current(), "diff.external")) << "a file the review read changed";

    // An include whose file is missing is watched: made later, what it defines is judged.
    std::ofstream(top / ".git/config", std::ios::app) << "[includeIf \"onbranch:other\"]\n\tpath = late.inc\n";
    EXPECT_FALSE(overrides_key(*watch.current(), "filter.late.clean"));
    dir.write(".git/late.inc", "[filter \"late\"]\n\tclean = ./x\n");
    EXPECT_TRUE(overrides_key(*watch.current(), "filter.late.clean"));
}

// A project's watch and its sub-agent's: a change both see is reviewed again by each,
// and then neither reviews for the other's review.
TEST(GitReviewWatch, TwoWatchesSettleAfterAChange) {
    test::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    fs::create_directories(top);
    git(top, {"init", "-q", "-b", "main"});
    const auto env = platform::current_env();
    GitReviewWatch project(top, env, review_git_config(top, env));
    GitReviewWatch child(top, env, review_git_config(top, env));
    std::ofstream(top / ".git/config", std::ios::app) << "[diff]\n\texternal = ./x.sh\n";
    for (int i = 0; i < 2; ++i) {
        (void)project.current();
        (void)child.current();
    }
    const auto settled_project = project.current();
    const auto settled_child = child.current();
    EXPECT_EQ(project.current(), settled_project);
    EXPECT_EQ(child.current(), settled_child);
}

TEST(WorktreeTrust, ATrustedProjectsChildKeepsItsTrust) {
    test::TempDir dir;
    const auto trusted = std::make_shared<const ProjectTrust>(dir.path(), true);
    EXPECT_EQ(worktree_trust(trusted, dir.path() / "wt", platform::current_env()), trusted);
}

}  // namespace
}  // namespace orvik::trust
