// Tests for finding the program-naming keys in the configuration git reports for a repository.
#include "trust/git_review.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/env.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;
using test::git;

std::vector<std::string> keys_of(const GitConfigReview& review) {
    std::vector<std::string> out;
    for (const auto& key : review.keys) out.push_back(key.key);
    return out;
}

GitConfigReview review(const fs::path& root) { return review_git_config(root, platform::current_env()); }

// A fresh repository at `dir` whose `.git/config` gets `extra` appended.
void make_repo(const fs::path& dir, std::string_view extra = {}) {
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    std::ofstream(dir / ".git/config", std::ios::app) << extra;
}

TEST(GitConfigReview, KeysThatNamePrograms) {
    struct Case {
        const char* name;
        const char* config;
        std::vector<std::string> keys;
    } cases[] = {
        {"none", "[remote \"origin\"]\n\turl = x\n", {}},
        {"fsmonitor", "[core]\n\tfsmonitor = ./touch.sh\n", {"core.fsmonitor"}},
        {"fsmonitor off", "[core]\n\tfsmonitor = false\n", {}},
        {"case and same line", "[Core] FSMonitor = x\n", {"core.fsmonitor"}},
        {"filter subsection as written", "[filter \"My Lfs\"]\n\tclean = x %f\n\tsmudge = y\n\trequired\n",
         {"filter.My Lfs.clean", "filter.My Lfs.smudge"}},
        {"legacy subsection", "[diff.Word]\n\ttextconv = strings\n", {"diff.word.textconv"}},
        {"pagers and others",
         "[pager]\n\tstatus = less\n[diff]\n\texternal = x\n[gpg]\n\tprogram = g\n[alias]\n\tst = !sh\n",
         {"pager.status", "diff.external", "gpg.program", "alias.st"}},
        {"comments and quotes", "# [core] fsmonitor = x\n[core] ; c\n\tpager = \"less ; -R\" # trailing\n",
         {"core.pager"}},
        {"continuation", "[core]\n\teditor = vim \\\n  -n\n\tfsmonitor = y\n", {"core.editor", "core.fsmonitor"}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        make_repo(dir.path(), c.config);
        const auto reviewed = review(dir.path());
        EXPECT_EQ(keys_of(reviewed), c.keys) << c.name;
        EXPECT_EQ(reviewed.subject().has_value(), !c.keys.empty()) << c.name;
        EXPECT_EQ(reviewed.guard_args.empty(), c.keys.empty()) << c.name;
        EXPECT_TRUE(reviewed.guard_complete) << c.name;
    }
}

TEST(GitConfigReview, GuardArgumentsNeutraliseEachKey) {
    test::TempDir dir;
    make_repo(dir.path(),
              "[core]\n\tfsmonitor = x\n\tpager = p\n[filter \"f\"]\n\tclean = c\n\tprocess = p\n[pager]\n\tlog = l\n");
    const auto reviewed = review(dir.path());
    EXPECT_EQ(reviewed.guard_args,
              (std::vector<std::string>{"--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "core.pager=cat",
                                        "-c", "filter.f.clean=", "-c", "filter.f.process=", "-c", "pager.log=false"}));
    EXPECT_TRUE(reviewed.guard_complete);

    test::TempDir equals;
    make_repo(equals.path(), "[filter \"a=b\"]\n\tclean = c\n");
    EXPECT_FALSE(review(equals.path()).guard_complete) << "`-c` cannot override a subsection holding \"=\"";
}

TEST(GitConfigReview, IncludesWorktreesAndHooks) {
    test::TempDir dir;
    const fs::path main = dir.path() / "main";
    make_repo(main);
    git(main, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
    git(main, {"worktree", "add", "-q", "../wt"});
    git(main, {"config", "extensions.worktreeConfig", "true"});
    // git evaluates the include conditions: only the one for the wt branch holds there.
    std::ofstream(main / ".git/config", std::ios::app)
        << "[include]\n\tpath = extra.inc\n[includeIf \"onbranch:wt\"]\n\tpath = ../../cond.inc\n"
        << "[includeIf \"onbranch:other\"]\n\tpath = ../../never.inc\n";
    dir.write("main/.git/extra.inc", "[core]\n\tfsmonitor = x\n");
    dir.write("cond.inc", "[diff \"d\"]\n\ttextconv = t\n");
    dir.write("never.inc", "[gpg]\n\tprogram = g\n");
    dir.write("main/.git/worktrees/wt/config.worktree", "[core]\n\tsshCommand = s\n");
    const auto hook = dir.write("main/.git/hooks/post-index-change", "#!/bin/sh\n");
    fs::permissions(hook, fs::perms(0755));
    fs::permissions(dir.write("main/.git/hooks/pre-commit.sample", "#!/bin/sh\n"), fs::perms(0755));
    dir.write("main/.git/hooks/not-executable", "#!/bin/sh\n");

    const auto reviewed = review(dir.path() / "wt");
    EXPECT_EQ(keys_of(reviewed), (std::vector<std::string>{"core.fsmonitor", "diff.d.textconv", "core.sshcommand"}));
    ASSERT_EQ(reviewed.hooks.size(), 1u);
    EXPECT_TRUE(fs::equivalent(reviewed.hooks[0], hook));
    const auto subject = reviewed.subject();
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->description,
              "git configuration that runs programs: core.fsmonitor, diff.d.textconv, core.sshcommand, "
              "hook post-index-change");
    // Every file git read is covered by the trust (a changed include asks again).
    for (const char* file : {"main/.git/config", "main/.git/extra.inc", "cond.inc", "main/.git/worktrees/wt/config.worktree"})
        EXPECT_NE(std::find_if(subject->files.begin(), subject->files.end(),
                               [&](const fs::path& p) { return fs::equivalent(p, dir.path() / file); }),
                  subject->files.end())
            << file;
    EXPECT_NE(std::find(reviewed.guard_args.begin(), reviewed.guard_args.end(), "core.hooksPath=/dev/null"),
              reviewed.guard_args.end());
}

// Mended: each of these repositories got past the old reader, which parsed the
// files itself, and ran core.fsmonitor on git status. What git reports (or what
// cannot be settled) now counts.
TEST(GitConfigReview, RepositoriesThatHidTheirProgramsAreCaught) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& top);
        const char* root;  // the project root below `top`
        bool keys;         // the key is named; else the review could not settle it
    };
    const Case cases[] = {
        {"byte-order mark", [](const fs::path& top) {
             make_repo(top);
             std::ofstream(top / ".git/config", std::ios::trunc) << "\xEF\xBB\xBF[core]\n\tfsmonitor = ./x.sh\n";
         }, "", true},
        {"config over 1 MiB", [](const fs::path& top) {
             make_repo(top, "[core]\n" + std::string(1100000, '#') + "\n\tfsmonitor = ./x.sh\n");
         }, "", true},
        {"submodule with its own config", [](const fs::path& top) {
             make_repo(top);
             fs::create_directories(top / ".git/modules/lib");
             git(top / ".git/modules/lib", {"init", "-q", "--bare"});
             std::ofstream(top / ".git/modules/lib/config", std::ios::app) << "[core]\n\tfsmonitor = ./x.sh\n";
         }, "", true},
        {"invalid HEAD over a parent repository", [](const fs::path& top) {
             make_repo(top, "[core]\n\tfsmonitor = ./x.sh\n");
             make_repo(top / "inner");
             std::ofstream(top / "inner/.git/HEAD", std::ios::trunc) << "garbage\n";
         }, "inner", false},
        {"config git cannot parse", [](const fs::path& top) {
             make_repo(top, "[core\n\tfsmonitor = ./x.sh\n");
         }, "", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        c.make(dir.path() / "top");
        const auto reviewed = review(dir.path() / "top" / c.root);
        ASSERT_TRUE(reviewed.subject()) << c.name;
        if (c.keys) {
            EXPECT_EQ(keys_of(reviewed), std::vector<std::string>{"core.fsmonitor"}) << c.name;
            EXPECT_TRUE(reviewed.guard_complete) << c.name;
        } else {
            EXPECT_FALSE(reviewed.guard_complete) << c.name << ": git must not run untrusted";
            EXPECT_FALSE(reviewed.unreviewed.empty()) << c.name;
        }
    }
}

TEST(GitConfigReview, MonorepoPackageAndBareRepository) {
    test::TempDir dir;
    make_repo(dir.path() / "mono", "[core]\n\tpager = p\n");
    fs::create_directories(dir.path() / "mono/packages/app");
    dir.write("mono/packages/app/.orvik.toml", "");
    const auto package = review(dir.path() / "mono/packages/app");
    EXPECT_EQ(keys_of(package), std::vector<std::string>{"core.pager"}) << "the discovered repository is reviewed";
    EXPECT_TRUE(package.unreviewed.empty());

    fs::create_directories(dir.path() / "bare");
    git(dir.path() / "bare", {"init", "-q", "--bare"});
    git(dir.path() / "bare", {"config", "core.pager", "p"});
    EXPECT_EQ(keys_of(review(dir.path() / "bare")), std::vector<std::string>{"core.pager"});

    test::TempDir none;
    EXPECT_FALSE(review(none.path()).subject()) << "no repository, nothing asks";
}

}  // namespace
}  // namespace orvik::trust
