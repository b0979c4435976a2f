// Tests for finding the program-naming keys in the configuration git reports for a repository.
#include "trust/git_review.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

#include "platform/env.hpp"
#include "util/ascii.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;
using test::git;

// Keeps the order of the review and any repeats, so the tests that compare with this list also
// check in which order keys are reported.
std::vector<std::string> keys_of(const GitConfigReview& review) {
    std::vector<std::string> out;
    for (const auto& key : review.keys) out.push_back(key.key);
    return out;
}

// Uses the environment of the test process. Tests that need another HOME, GIT_DIR or global file
// call review_git_config() themselves with a changed copy.
GitConfigReview review(const fs::path& root) { return review_git_config(root, platform::current_env()); }

// The overrides every guard starts with.
const std::vector<git::ConfigOverride>& fixed_overrides() {
    // Static, so the guard outlives the call and the returned reference stays usable for the whole
    // run.
    static const git::GitGuard fixed;
    return fixed.overrides();
}

// How many overrides `keys` add to the fixed ones: a filter driver's `required` too.
std::size_t added(const std::vector<std::string>& keys) {
    // A set, so a driver counts once however many of its commands are listed. For "filter.My
    // Lfs.clean" and "filter.My Lfs.smudge" the loop counts 2 and the set adds 1 for `required`,
    // which makes 3.
    std::set<std::string> filters;
    std::size_t n = 0;
    for (const auto& key : keys) {
        // Adds 1 when no fixed override has this key and 0 otherwise. The guard spells some keys
        // in mixed case, such as core.hooksPath, while the expected keys have lower-case variable
        // names, hence the lowering before the comparison.
        n += std::none_of(fixed_overrides().begin(), fixed_overrides().end(),
                          [&](const git::ConfigOverride& o) { return util::ascii_lower(o.key) == key; });
        // Cuts at the last dot, because a subsection may hold dots of its own. "filter.My
        // Lfs.clean" becomes "filter.My Lfs".
        if (key.starts_with("filter.")) filters.insert(key.substr(0, key.rfind('.')));
    }
    return n + filters.size();
}

// A fresh repository at `dir` whose `.git/config` gets `extra` appended.
void make_repo(const fs::path& dir, std::string_view extra = {}) {
    // The branch name is given so that the machine's default branch setting doesn't matter to
    // conditions such as onbranch. `extra` is appended because `git init` has already written a
    // [core] section that the repository needs; a test wanting a different file truncates it
    // afterwards.
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    std::ofstream(dir / ".git/config", std::ios::app) << extra;
}

// Each row gives configuration text and the keys the review must report for it. A key set to a
// harmless value, such as fsmonitor = false, isn't reported, and variable names come back in lower
// case while a quoted subsection keeps its spelling.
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
        // Each row gets its own repository, so the settings of one can't show up in the next.
        test::TempDir dir;
        make_repo(dir.path(), c.config);
        const auto reviewed = review(dir.path());
        EXPECT_EQ(keys_of(reviewed), c.keys) << c.name;
        EXPECT_EQ(reviewed.subject().has_value(), !c.keys.empty()) << c.name;
        // Compares sizes only: the guard must hold the fixed overrides plus what added() counts,
        // so an extra override fails the row as much as a lacking one.
        // GuardArgumentsNeutraliseEachKey checks the values.
        EXPECT_EQ(reviewed.guard.overrides().size(), fixed_overrides().size() + added(c.keys)) << c.name;
        EXPECT_TRUE(reviewed.guard_complete) << c.name;
    }
}

TEST(GitConfigReview, GuardArgumentsNeutraliseEachKey) {
    test::TempDir dir;
    make_repo(dir.path(),
              "[core]\n\tfsmonitor = x\n\tpager = p\n[filter \"f\"]\n\tclean = c\n\tprocess = p\n[pager]\n\tlog = l\n");
    // core.fsmonitor and core.pager are in the fixed set already, so what follows that set is just
    // filter.f and pager.log. `required` is turned off beside the filter's commands because git
    // treats a required filter that doesn't succeed as an error.
    const auto reviewed = review(dir.path());
    const auto& overrides = reviewed.guard.overrides();
    EXPECT_EQ(std::vector<git::ConfigOverride>(overrides.begin() + fixed_overrides().size(), overrides.end()),
              (std::vector<git::ConfigOverride>{{"filter.f.clean", "cat"}, {"filter.f.required", "false"},
                                                {"filter.f.process", ""}, {"pager.log", "false"}}))
        << "keys the fixed set holds keep its value";
    EXPECT_TRUE(reviewed.guard_complete);

    test::TempDir equals;
    // `-c` takes the text up to the first "=" as the key. "filter.a=b.clean=cat" would therefore
    // set "filter.a" to "b.clean=cat" and leave the real driver as it was, so the guard must
    // report itself incomplete.
    make_repo(equals.path(), "[filter \"a=b\"]\n\tclean = c\n");
    EXPECT_FALSE(review(equals.path()).guard_complete) << "`-c` cannot override a subsection holding \"=\"";
}

TEST(GitConfigReview, IncludesWorktreesAndHooks) {
    test::TempDir dir;
    const fs::path main = dir.path() / "main";
    make_repo(main);
    // The empty commit gives `worktree add` something to check out. Name and address are passed on
    // the command line so the test doesn't depend on the machine's git identity.
    git(main, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
    git(main, {"worktree", "add", "-q", "../wt"});
    // Git reads config.worktree only with this extension on; without it the sshCommand written
    // below wouldn't be part of what git reports.
    git(main, {"config", "extensions.worktreeConfig", "true"});
    // Every include counts whatever its condition: what a condition selects elsewhere
    // (another branch, another worktree) is then a subset of what was judged.
    std::ofstream(main / ".git/config", std::ios::app)
        << "[include]\n\tpath = extra.inc\n[includeIf \"onbranch:wt\"]\n\tpath = ../../cond.inc\n"
        << "[includeIf \"onbranch:other\"]\n\tpath = ../../never.inc\n";
    // A relative include starts at the folder of the file that names it. From main/.git,
    // "extra.inc" is main/.git/extra.inc, while "../../cond.inc" climbs two levels to the
    // temporary folder's root.
    dir.write("main/.git/extra.inc", "[core]\n\tfsmonitor = x\n");
    dir.write("cond.inc", "[diff \"d\"]\n\ttextconv = t\n");
    dir.write("never.inc", "[gpg]\n\tprogram = g\n");
    dir.write("main/.git/worktrees/wt/config.worktree", "[core]\n\tsshCommand = s\n");
    const auto hook = dir.write("main/.git/hooks/post-index-change", "#!/bin/sh\n");
    // Git runs a hook only if it is executable and bears the exact hook name. Of the three files
    // here one meets both: the sample has the permission but the wrong name, and the last has
    // neither.
    fs::permissions(hook, fs::perms(0755));
    fs::permissions(dir.write("main/.git/hooks/pre-commit.sample", "#!/bin/sh\n"), fs::perms(0755));
    dir.write("main/.git/hooks/not-executable", "#!/bin/sh\n");

    // The review starts in the linked worktree, whose shared configuration lies in main/.git. The
    // branch made for it is called "wt", so cond.inc applies there. never.inc doesn't, yet its
    // gpg.program is expected too, after the keys that do apply.
    const auto reviewed = review(dir.path() / "wt");
    EXPECT_EQ(keys_of(reviewed),
              (std::vector<std::string>{"core.fsmonitor", "diff.d.textconv", "core.sshcommand", "gpg.program"}));
    ASSERT_EQ(reviewed.hooks.size(), 1u);
    // Compares the files themselves, not the spelling of their paths, since the review may reach
    // the hook by another route than the test did.
    EXPECT_TRUE(fs::equivalent(reviewed.hooks[0], hook));
    const auto subject = reviewed.subject();
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->description,
              "git configuration that runs programs: core.fsmonitor, diff.d.textconv, core.sshcommand, gpg.program, "
              "hook post-index-change");
    // Every file git read is covered by the trust (a changed include asks again).
    for (const char* file :
         {"main/.git/config", "main/.git/extra.inc", "cond.inc", "never.inc", "main/.git/worktrees/wt/config.worktree"})
        EXPECT_NE(std::find_if(subject->files.begin(), subject->files.end(),
                               [&](const fs::path& p) { return fs::equivalent(p, dir.path() / file); }),
                  subject->files.end())
            << file;
    // The hooks are named in the subject and also switched off in the guard: with the hooks folder
    // at /dev/null git finds none to run.
    const auto args = reviewed.guard.arguments();
    EXPECT_NE(std::find(args.begin(), args.end(), "core.hooksPath=/dev/null"), args.end());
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
             // The file is truncated, not appended to, because the mark counts only as the first
             // bytes of a file. Git skips it and reads the section behind it, so the key is live.
             make_repo(top);
             std::ofstream(top / ".git/config", std::ios::trunc) << "\xEF\xBB\xBF[core]\n\tfsmonitor = ./x.sh\n";
         }, "", true},
        {"config over 1 MiB", [](const fs::path& top) {
             // The comment line alone is 1,100,000 bytes, more than the 1,048,576 of 1 MiB. To git
             // it is just a comment, and fsmonitor after it still belongs to [core].
             make_repo(top, "[core]\n" + std::string(1100000, '#') + "\n\tfsmonitor = ./x.sh\n");
         }, "", true},
        {"submodule with its own config", [](const fs::path& top) {
             // The outer configuration names no program; the key stands only in the git folder
             // below .git/modules. Finding it shows that the review reads the configurations of
             // submodules too.
             make_repo(top);
             fs::create_directories(top / ".git/modules/lib");
             git(top / ".git/modules/lib", {"init", "-q", "--bare"});
             std::ofstream(top / ".git/modules/lib/config", std::ios::app) << "[core]\n\tfsmonitor = ./x.sh\n";
         }, "", true},
        {"invalid HEAD over a parent repository", [](const fs::path& top) {
             // Git doesn't accept a .git folder with such a HEAD and goes on searching upwards,
             // where it would find the outer repository and its fsmonitor. The project is `inner`,
             // so the review must say that it couldn't settle the matter.
             make_repo(top, "[core]\n\tfsmonitor = ./x.sh\n");
             make_repo(top / "inner");
             std::ofstream(top / "inner/.git/HEAD", std::ios::trunc) << "garbage\n";
         }, "inner", false},
        {"config git cannot parse", [](const fs::path& top) {
             // The section header lacks its closing bracket, so git reports no settings at all.
             // The review must count this as unreviewed and not as a configuration without keys.
             make_repo(top, "[core\n\tfsmonitor = ./x.sh\n");
         }, "", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        c.make(dir.path() / "top");
        const auto reviewed = review(dir.path() / "top" / c.root);
        // Both kinds of outcome need a subject, since either a named key or an unreviewed reason
        // has to reach the trust prompt. Asserting here also gives the case name when nothing was
        // found.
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
    // The package has no .git of its own, so discovery has to climb two levels to `mono`. The
    // project file in the package doesn't stop that climb.
    fs::create_directories(dir.path() / "mono/packages/app");
    dir.write("mono/packages/app/.orvik.toml", "");
    const auto package = review(dir.path() / "mono/packages/app");
    EXPECT_EQ(keys_of(package), std::vector<std::string>{"core.pager"}) << "the discovered repository is reviewed";
    EXPECT_TRUE(package.unreviewed.empty());

    // git is used on a bare repository only where it is named, so one found as the project cannot be reviewed.
    fs::create_directories(dir.path() / "bare");
    git(dir.path() / "bare", {"init", "-q", "--bare"});
    git(dir.path() / "bare", {"config", "core.pager", "p"});
    const auto bare = review(dir.path() / "bare");
    EXPECT_FALSE(bare.guard_complete);
    EXPECT_FALSE(bare.unreviewed.empty());

    test::TempDir none;
    EXPECT_FALSE(review(none.path()).subject()) << "no repository, nothing asks";
}

}  // namespace
}  // namespace orvik::trust

namespace orvik::trust {
namespace {

// `--allow-empty` lets this work in a folder without files. Cloning, adding a worktree or
// recording a gitlink needs a commit to point at, so the fixtures call this on the repository
// concerned first.
void commit_all(const fs::path& dir) {
    git(dir, {"add", "-A"});
    git(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x", "--allow-empty"});
}

// git's own layouts (a linked worktree, a submodule checkout) stay inside;
// anything else that points git past the project's folder is listed.
TEST(GitConfigReview, GitPointedOutsideTheProject) {
    struct Case {
        const char* name;
        // Makes the project at `project` with another repository at `other`; returns GIT_DIR to set or "".
        std::string (*make)(const fs::path& project, const fs::path& other);
        std::string outside;  // the start of the one reason, "" for none
    };
    const Case cases[] = {
        {"plain repository", [](const fs::path& p, const fs::path&) { make_repo(p); return std::string(); }, ""},
        {"linked worktree", [](const fs::path& p, const fs::path& o) {
             // Git writes a .git file in the project that leads to a folder under the other
             // repository's .git/worktrees. That folder names the project in return, which is why
             // this is no outside reason although the path leaves the project.
             make_repo(o);
             commit_all(o);
             git(o, {"worktree", "add", "-q", p.string()});
             return std::string();
         }, ""},
        {"another checkout's worktree folder", [](const fs::path& p, const fs::path& o) {
             // The same kind of target as in the row before, but the worktree folder names "wt" as
             // its checkout and not this project. The missing link back makes it an outside
             // reason.
             make_repo(o);
             commit_all(o);
             git(o, {"worktree", "add", "-q", (o.parent_path() / "wt").string()});
             fs::create_directories(p);
             std::ofstream(p / ".git") << "gitdir: " << (o / ".git/worktrees/wt").string() << "\n";
             return std::string();
         }, ".git file leads to "},
        {"core.worktree elsewhere", [](const fs::path& p, const fs::path& o) {
             // The git folder is the project's own here. Only the work tree is elsewhere, so git's
             // commands would look at files in the other folder.
             make_repo(p, "[core]\n\tworktree = " + o.string() + "\n");
             fs::create_directories(o);
             return std::string();
         }, "core.worktree leads to "},
        {".git file to another repository", [](const fs::path& p, const fs::path& o) {
             // Leads straight to the main git folder of the other repository, which has no link
             // back to this project, unlike the folder of a linked worktree.
             make_repo(o);
             fs::create_directories(p);
             std::ofstream(p / ".git") << "gitdir: " << (o / ".git").string() << "\n";
             return std::string();
         }, ".git file leads to "},
        {"commondir elsewhere", [](const fs::path& p, const fs::path& o) {
             // `commondir` tells git where to take the shared parts from, such as objects, refs
             // and configuration. The project's .git stays a real folder, so a look at .git alone
             // wouldn't show it.
             make_repo(o);
             make_repo(p);
             std::ofstream(p / ".git/commondir") << (o / ".git").string() << "\n";
             return std::string();
         }, "commondir leads to "},
        {".git link to another repository", [](const fs::path& p, const fs::path& o) {
             // A symbolic link, not a file with a "gitdir:" line; the expected reason says ".git
             // leads to" where the other rows say ".git file leads to".
             make_repo(o);
             fs::create_directories(p);
             fs::create_directory_symlink(o / ".git", p / ".git");
             return std::string();
         }, ".git leads to "},
        {"alternates elsewhere", [](const fs::path& p, const fs::path& o) {
             // Git skips lines that start with "#" in this file, so the path on the second line is
             // the one that counts.
             make_repo(o);
             make_repo(p);
             std::ofstream(p / ".git/objects/info/alternates") << "# shared\n" << (o / ".git/objects").string() << "\n";
             return std::string();
         }, "objects/info/alternates leads to "},
        {"alternates inside, theirs elsewhere", [](const fs::path& p, const fs::path& o) {
             // Git follows alternates of alternates. The first entry is relative to the project's
             // objects folder: two levels up from .git/objects is the project, so it gives
             // store/.git/objects, which is inside. The second step leaves the project, so the
             // review has to follow the chain to its end.
             make_repo(o);
             make_repo(p);
             make_repo(p / "store");
             std::ofstream(p / ".git/objects/info/alternates") << "../../store/.git/objects\n";
             std::ofstream(p / "store/.git/objects/info/alternates") << (o / ".git/objects").string() << "\n";
             return std::string();
         }, "objects/info/alternates leads to "},
        {"alternates elsewhere in C-style quotes", [](const fs::path& p, const fs::path& o) {
             // Writes each "/" as the octal escape \057 and puts the whole in double quotes:
             // "/tmp/x" becomes "\057tmp\057x". Read literally, the entry has no slash and seems
             // to be a relative name; unquoted, it is the absolute path of the other repository.
             make_repo(o);
             make_repo(p);
             std::string quoted;
             for (char c : (o / ".git/objects").string()) quoted += c == '/' ? std::string("\\057") : std::string(1, c);
             std::ofstream(p / ".git/objects/info/alternates") << '"' << quoted << "\"\n";
             return std::string();
         }, "objects/info/alternates leads to "},
        {"alternates git cannot unquote", [](const fs::path& p, const fs::path&) {
             // \q is no escape git knows, so there is no path to name. The expected reason tells
             // in which place the entry was found and not where it leads.
             make_repo(p);
             std::ofstream(p / ".git/objects/info/alternates") << "\"\\q\"\n";
             return std::string();
         }, "objects/info/alternates in "},
        {"http alternates", [](const fs::path& p, const fs::path&) {
             make_repo(p);
             std::ofstream(p / ".git/objects/info/http-alternates") << "https://example.invalid/objects\n";
             return std::string();
         }, "objects/info/http-alternates in "},
        {"GIT_DIR from the environment", [](const fs::path& p, const fs::path& o) {
             // The project folder is left without a .git. The returned path goes into GIT_DIR, so
             // the environment alone sends git to the other repository.
             make_repo(o);
             fs::create_directories(p);
             return (o / ".git").string();
         }, "GIT_DIR leads to "},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // Both lie side by side in one temporary folder, so `other` is never below `project` and a
        // path into it counts as outside.
        const fs::path project = dir.path() / "project", other = dir.path() / "other";
        const std::string git_dir = c.make(project, other);
        auto env = platform::current_env();
        if (!git_dir.empty()) env["GIT_DIR"] = git_dir;
        // The project is passed with links resolved. The temporary folder may itself be reached
        // through a link, and paths compared in two spellings could make an inside path seem to be
        // outside.
        const auto reviewed = review_git_config(fs::canonical(project), env);
        if (c.outside.empty()) {
            // Compares with an empty list instead of calling empty(), so a failure prints the
            // reasons that were found.
            EXPECT_EQ(reviewed.outside, std::vector<std::string>{}) << c.name;
            continue;
        }
        // Looks for one matching reason among possibly several, since one such pointer can lead to
        // more than one finding. Only the start is compared, as the rest holds a temporary path.
        EXPECT_TRUE(std::any_of(reviewed.outside.begin(), reviewed.outside.end(),
                                [&](const std::string& r) { return r.starts_with(c.outside); }))
            << c.name << ": " << (reviewed.outside.empty() ? "nothing" : reviewed.outside[0]);
        ASSERT_TRUE(reviewed.subject()) << c.name;
        EXPECT_NE(reviewed.subject()->description.find("git reads outside the project"), std::string::npos);
    }

    // The submodule where git put it links back: nothing reaches outside.
    test::TempDir dir;
    make_repo(dir.path() / "lib");
    commit_all(dir.path() / "lib");
    make_repo(dir.path() / "super");
    // Git refuses local file clones for submodules by default; the setting allows it for this one
    // command.
    git(dir.path() / "super",
        {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (dir.path() / "lib").string(), "lib"});
    // The checkout's .git file leads to super/.git/modules/lib, which is outside super/lib. The
    // configuration there names the checkout as its work tree, and this link back is what keeps
    // the list empty.
    EXPECT_EQ(review(fs::canonical(dir.path() / "super/lib")).outside, std::vector<std::string>{});
}

// Mended: a trusted repository's `core.fsmonitor` script and the hooks of a
// tracked `core.hooksPath` folder could change after trust without asking; nor
// did the files a hook sources beside it, or the script another program setting runs.
TEST(GitConfigReview, ProgramsTheSettingsNameInsideTheProjectAreCovered) {
    test::TempDir dir;
    // The settings name their programs in three ways: a bare path, a script behind an interpreter
    // with an option after it, and a quoted path. In the last, git removes the backslashes and
    // leaves "tools/my filter" -x, where the blank belongs to the file name.
    make_repo(dir.path(),
              "[core]\n\tfsmonitor = tools/monitor.sh\n\thooksPath = .githooks\n"
              "[diff]\n\texternal = sh tools/diff.sh --color\n"
              "[filter \"f\"]\n\tclean = \\\"tools/my filter\\\" -x\n");
    // No setting names unnamed.sh. It shows at the end that files are covered because a program
    // uses them and not because they lie in the same folder.
    for (const char* script : {"tools/monitor.sh", "tools/diff.sh", "tools/my filter", "tools/unnamed.sh"})
        dir.write(script, "#!/bin/sh\n");
    // The hook reads a second file beside it. That file isn't executable and no setting names it,
    // so it can be found only through the text of the hook.
    const auto hook = dir.write(".githooks/pre-commit", "#!/bin/sh\n. .githooks/common\n");
    fs::permissions(hook, fs::perms(0755));
    const auto sourced = dir.write(".githooks/common", "true\n");
    const auto subject = review(dir.path()).subject();
    ASSERT_TRUE(subject);
    const auto has = [&](const fs::path& file) {
        return std::find(subject->files.begin(), subject->files.end(), file) != subject->files.end();
    };
    for (const auto& file : {dir.path() / "tools/monitor.sh", dir.path() / "tools/diff.sh",
                             dir.path() / "tools/my filter", hook, sourced})
        EXPECT_TRUE(has(file)) << file;
    EXPECT_FALSE(has(dir.path() / "tools/unnamed.sh"));
}

// Compares whole "key=value" arguments, so the right key with another value doesn't count. The key
// must be spelled as the guard spells it: "core.hooksPath=/dev/null", but "sendemail.tocmd=".
bool overrides(const GitConfigReview& review, std::string_view pair) {
    const auto args = review.guard.arguments();
    return std::find(args.begin(), args.end(), pair) != args.end();
}

// `-f` stages the file even if ignore rules on the machine match it. The commit takes the whole
// index, so anything staged before goes in as well.
void commit_file(const fs::path& dir, const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    git(dir, {"add", "-f", name});
    git(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", name});
}

// A repository `top/repo` holding an embedded repository at `sub` that git
// tracks as a gitlink, `.gitmodules` naming it as `names`.
void with_gitlink(const fs::path& repo, const std::string& path, const std::string& gitmodules) {
    // A gitlink records a commit, so the inner repository needs one before the outer `git add`.
    // The caller must have made the outer repository already. The gitlink is only staged here;
    // either branch below commits it, with .gitmodules or alone.
    make_repo(repo / path);
    commit_all(repo / path);
    git(repo, {"add", path});
    if (!gitmodules.empty()) commit_file(repo, ".gitmodules", gitmodules);
    else commit_all(repo);
}

// The review's verdict and overrides for the repositories a hostile archive or
// clone brings, and for the keys everyday tools write, which stay unasked.
TEST(GitConfigReview, VerdictsAndOverridesOverTheFixtures) {
    // Two drivers whose subsection is the empty string. Their keys have two dots in a row, as in
    // "filter..clean", and an override must keep both to reach the driver.
    const std::string empty_driver = "[filter \"\"]\n\tclean = ./x.sh\n[diff \"\"]\n\ttextconv = ./x.sh\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path& top, const test::TempDir& dir)> make;  // the repository at top/repo
        const char* root;                         // the project below top/repo
        bool complete;                            // git runs unasked
        std::vector<std::string> unsettled;       // the keys that make it ask
        std::vector<std::string> overrides;       // "key=value" the guard must hold
        bool gitlinks_named = true;
        std::vector<git::ConfigOverride> approved = {};  // what the person's approved git must get
    };
    // `condition` is captured by copy because the returned function outlives this call;
    // empty_driver belongs to the test and may be referred to. The included file lies at
    // top/cond.inc, two levels above repo/.git.
    auto include_if = [&](const char* condition) {
        return [&, condition](const fs::path& top, const test::TempDir&) {
            make_repo(top / "repo", fmt::format("[includeIf \"{}\"]\n\tpath = ../../cond.inc\n", condition));
            std::ofstream(top / "cond.inc") << empty_driver;
        };
    };
    const Case cases[] = {
        {"empty driver name", [&](const fs::path& top, const test::TempDir&) { make_repo(top / "repo", empty_driver); },
         "", true, {}, {"filter..clean=cat", "filter..required=false", "diff..textconv=cat"}},
        {"empty driver in an include", [&](const fs::path& top, const test::TempDir&) {
             // Two includes in a row, each relative to its own file: .git/config leads to
             // .git/inc/one.inc, and "two.inc" is then looked for in .git/inc, not in .git.
             make_repo(top / "repo", "[include]\n\tpath = inc/one.inc\n");
             std::filesystem::create_directories(top / "repo/.git/inc");
             std::ofstream(top / "repo/.git/inc/one.inc") << "[include]\n\tpath = two.inc\n";
             std::ofstream(top / "repo/.git/inc/two.inc") << empty_driver;
         }, "", true, {}, {"filter..clean=cat", "diff..textconv=cat"}},
        {"includeIf gitdir", include_if("gitdir:/nowhere/"), "", true, {}, {"filter..clean=cat", "diff..textconv=cat"}},
        {"an include from the home", [&](const fs::path& top, const test::TempDir&) {
             // "~" stands for HOME, which the loop below sets to top/home. The branch is main, so
             // the condition doesn't hold, and the driver must be overridden all the same.
             make_repo(top / "repo", "[includeIf \"onbranch:never\"]\n\tpath = ~/orvik-test-home.inc\n");
             fs::create_directories(top / "home");
             std::ofstream(top / "home/orvik-test-home.inc") << empty_driver;
         }, "", true, {}, {"filter..clean=cat"}},
        {"includeIf gitdir/i", include_if("gitdir/i:**/worktrees/**"), "", true, {}, {"filter..clean=cat"}},
        {"includeIf onbranch", include_if("onbranch:never"), "", true, {}, {"filter..clean=cat"}},
        {"includeIf hasconfig", include_if("hasconfig:remote.*.url:https://nowhere/**"), "", true, {},
         {"filter..clean=cat"}},
        {"core.pager", [](const fs::path& top, const test::TempDir&) { make_repo(top / "repo", "[core]\n\tpager = ./p\n"); },
         "", true, {}, {"core.pager=cat"}},
        {"alias.x", [](const fs::path& top, const test::TempDir&) { make_repo(top / "repo", "[alias]\n\tx = !./p\n"); },
         "", true, {}, {"alias.x="}},
        {"uploadpack.packObjectsHook", [](const fs::path& top, const test::TempDir&) {
             make_repo(top / "repo", "[uploadpack]\n\tpackObjectsHook = ./p\n");
         }, "", true, {}, {"uploadpack.packobjectshook="}},
        {"keys no override neutralises", [](const fs::path& top, const test::TempDir&) {
             make_repo(top / "repo", "[core]\n\texcludesFile = /dev/zero\n[url \"ext::sh -c x\"]\n\tinsteadOf = https://\n");
         }, "", false, {"core.excludesfile", "url.ext::sh -c x.insteadof"}, {}},
        {"core keys git's defaults neutralise, one that passes, and one git does not know", [](const fs::path& top, const test::TempDir&) {
             // Three outcomes in one file, with git still unasked: whitespace passes as it is,
             // protectNTFS is set back to true, and the made-up key is let through.
             make_repo(top / "repo", "[core]\n\twhitespace = -trailing-space\n\tprotectNTFS = false\n\tmadeUp = 1\n");
         }, "", true, {}, {"core.protectntfs=true"}},
        {"index-only .gitmodules", [](const fs::path& top, const test::TempDir&) {
             // The skip-worktree bit tells git that the file's absence from disk is intended, and
             // git then reads .gitmodules from the index. The name "s" can be known only if the
             // review looks there too.
             make_repo(top / "repo");
             with_gitlink(top / "repo", "sub", "[submodule \"s\"]\n\tpath = sub\n\tignore = none\n");
             git(top / "repo", {"update-index", "--skip-worktree", ".gitmodules"});
             std::filesystem::remove(top / "repo/.gitmodules");
         }, "", true, {}, {"submodule.s.ignore=all"}},
        // A split index is read with its shared index: `git describe --dirty` stays unasked.
        {"split index", [](const fs::path& top, const test::TempDir&) {
             // With this setting git keeps most entries in a shared index file and later changes
             // in a small one. b.txt is staged after the commit to add such a change. A reader
             // that takes one file alone could miss the gitlink or its name.
             make_repo(top / "repo", "[core]\n\tsplitIndex = true\n");
             with_gitlink(top / "repo", "sub", "[submodule \"s\"]\n\tpath = sub\n");
             std::ofstream(top / "repo/b.txt") << "b\n";
             git(top / "repo", {"add", "b.txt"});
         }, "", true, {}, {}, true},
        {"gitlink .gitmodules does not name", [](const fs::path& top, const test::TempDir&) {
             // Nothing names this gitlink, so there is no submodule name to override `ignore` for.
             // Git still runs unasked; the repository record just says that not all gitlinks are
             // named.
             make_repo(top / "repo");
             with_gitlink(top / "repo", "sub", "");
         }, "", true, {}, {}, false},
        {"an embedded repository's own programs, which an approved git status runs", [](const fs::path& top,
                                                                                          const test::TempDir&) {
             // `git status` in the outer repository looks into emb to see whether it changed, and
             // git there follows emb's own configuration. The values for approved git must
             // therefore cover keys that the outer configuration doesn't have.
             make_repo(top / "repo");
             with_gitlink(top / "repo", "emb", "");
             std::ofstream(top / "repo/emb/.git/config", std::ios::app)
                 << "[core]\n\tfsmonitor = ./m\n[filter \"e\"]\n\tclean = ./c\n";
         }, "", true, {}, {"filter.e.clean=cat"}, false, {{"core.fsmonitor", "false"}, {"filter.e.clean", "cat"}}},
        {"a gitlink's .git file naming a folder whose name ends in a blank", [](const fs::path& top,
                                                                                const test::TempDir&) {
             // Git strips only line ends from a .git file, so the blank is part of the folder's
             // name. A reader that trims it would look for "gd", find nothing and miss the filter.
             make_repo(top / "repo");
             with_gitlink(top / "repo", "emb", "");
             fs::rename(top / "repo/emb/.git", top / "repo/gd ");
             std::ofstream(top / "repo/emb/.git") << "gitdir: ../gd \n";
             std::ofstream(top / "repo/gd /config", std::ios::app) << "[filter \"sp\"]\n\tclean = ./c\n";
         }, "", true, {}, {"filter.sp.clean=cat"}, false},
        {"trailer commands an approved git commit --trailer runs", [](const fs::path& top, const test::TempDir&) {
             // Section and variable names are case-insensitive and reported in lower case, but the
             // subsection keeps its capital: [Trailer "Sign"] Cmd becomes trailer.Sign.cmd. An
             // override for trailer.sign.cmd would be a different trailer.
             make_repo(top / "repo", "[Trailer \"Sign\"]\n\tCmd = ./t\n\tcommand = ./u\n[instaweb]\n\thttpd = ./h\n");
         }, "", true, {}, {"trailer.Sign.cmd=", "trailer.Sign.command=", "instaweb.httpd="}, true,
         {{"trailer.Sign.cmd", ""}, {"trailer.Sign.command", ""}, {"instaweb.httpd", ""}}},
        {"commands git send-email runs", [](const fs::path& top, const test::TempDir&) {
             // smtpServer may be the path of a program that sends the mail, so it is emptied like
             // the *Cmd keys. The same keys in the "work" subsection need their own overrides,
             // because `--identity` picks that one.
             make_repo(top / "repo", "[sendemail]\n\ttoCmd = ./to\n\tto = list@example.com\n"
                                     "[sendemail \"work\"]\n\tsmtpServer = ./mail\n\theaderCmd = ./h\n");
         }, "", true, {}, {"sendemail.tocmd=", "sendemail.work.smtpserver=", "sendemail.work.headercmd="}, true,
         {{"sendemail.tocmd", ""}, {"sendemail.work.smtpserver", ""}, {"sendemail.work.headercmd", ""}}},
        {"moved gitlink", [](const fs::path& top, const test::TempDir&) {
             // The index has the gitlink at "moved" while .gitmodules still says "sub", so no name
             // fits it. The override for "s" is expected nevertheless, since it comes from the
             // names in .gitmodules and not from the match.
             make_repo(top / "repo");
             with_gitlink(top / "repo", "sub", "[submodule \"s\"]\n\tpath = sub\n\tignore = dirty\n");
             std::filesystem::rename(top / "repo/sub", top / "repo/moved");
             git(top / "repo", {"rm", "-q", "--cached", "sub"});
             git(top / "repo", {"add", "moved"});
         }, "", true, {}, {"submodule.s.ignore=all"}, false},
        // Controls.
        {"fresh clone", [](const fs::path& top, const test::TempDir&) {
             make_repo(top / "origin");
             commit_all(top / "origin");
             git(top, {"clone", "-q", (top / "origin").string(), "repo"});
         }, "", true, {}, {}},
        {"everyday tools' keys", [](const fs::path& top, const test::TempDir&) {
             // None of these may make git ask. The hooks folder and the lfs filter are still
             // overridden: the filter's process is emptied and `required` turned off, as git would
             // otherwise fail on a filter that does nothing.
             make_repo(top / "repo",
                       "[branch \"main\"]\n\tvscode-merge-base = origin/main\n"        // VS Code
                       "[remote \"origin\"]\n\turl = https://example.invalid/r\n\tgh-resolved = base\n"  // gh
                       "[core]\n\thooksPath = .husky/_\n"                                // husky
                       "[http \"https://example.invalid/\"]\n\textraheader = AUTHORIZATION: basic x\n"  // CI checkout
                       "[gc]\n\tauto = 0\n"
                       "[lfs]\n\trepositoryformatversion = 0\n"                          // git-lfs
                       "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
                       "\tprocess = git-lfs filter-process\n\trequired = true\n"
                       "[core]\n\tsparseCheckout = true\n\tsparseCheckoutCone = true\n"  // sparse-checkout
                       "[extensions]\n\tworktreeConfig = true\n"
                       "[maintenance]\n\tauto = false\n\tstrategy = incremental\n");  // git maintenance
         }, "", true, {}, {"core.hooksPath=/dev/null", "filter.lfs.process=", "filter.lfs.required=false"}},
        {"monorepo package", [](const fs::path& top, const test::TempDir&) {
             make_repo(top / "repo");
             std::filesystem::create_directories(top / "repo/packages/app");
         }, "packages/app", true, {}, {}},
        {"clean submodule", [](const fs::path& top, const test::TempDir&) {
             // `submodule add` names the submodule after its path, hence "lib". The ignore
             // override is expected although .gitmodules sets no such value.
             make_repo(top / "lib");
             commit_all(top / "lib");
             make_repo(top / "repo");
             git(top / "repo", {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (top / "lib").string(), "lib"});
             commit_all(top / "repo");
         }, "", true, {}, {"submodule.lib.ignore=all"}},
        {"linked worktree", [](const fs::path& top, const test::TempDir&) {
             make_repo(top / "main");
             commit_all(top / "main");
             git(top / "main", {"worktree", "add", "-q", (top / "repo").string()});
         }, "", true, {}, {}},
        {"submodule checkout", [](const fs::path& top, const test::TempDir&) {
             // The same layout as the clean submodule, but with the project at the checkout
             // itself. Its git folder lies in the outer repository, and the row still expects no
             // outside reason.
             make_repo(top / "lib");
             commit_all(top / "lib");
             make_repo(top / "repo");
             git(top / "repo", {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (top / "lib").string(), "lib"});
         }, "lib", true, {}, {}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // Resolved first, because the loop later expects no outside reason and a temporary folder
        // reached through a link would give paths in two spellings.
        const fs::path top = fs::canonical(dir.path());
        c.make(top, dir);
        auto env = platform::current_env();
        // Leads "~" to a folder the fixture controls and keeps the running user's ~/.gitconfig out
        // of the result. Most rows don't create the folder, which is the same as a person without
        // one.
        env["HOME"] = (top / "home").string();
        const auto reviewed = review_git_config(top / "repo" / c.root, env);
        EXPECT_EQ(reviewed.guard_complete, c.complete) << c.name << (reviewed.unreviewed.empty() ? "" : ": " + reviewed.unreviewed[0]);
        // Holds for the asking row too: what makes it incomplete has to show up in `unsettled`,
        // which the next check compares in order.
        EXPECT_EQ(reviewed.unreviewed, std::vector<std::string>{}) << c.name;
        std::vector<std::string> unsettled;
        for (const auto& key : reviewed.unsettled) unsettled.push_back(key.key);
        EXPECT_EQ(unsettled, c.unsettled) << c.name;
        EXPECT_EQ(reviewed.unsettled_subject().has_value(), !c.unsettled.empty()) << c.name;
        for (const auto& pair : c.overrides) EXPECT_TRUE(overrides(reviewed, pair)) << c.name << ": " << pair;
        // The approved list is separate from the guard. The guard serves git that runs unasked,
        // this one git that a person has agreed to, so each needs its own check.
        for (const auto& o : c.approved)
            EXPECT_NE(std::find(reviewed.approved.overrides.begin(), reviewed.approved.overrides.end(), o), reviewed.approved.overrides.end())
                << c.name << ": " << o.key;
        // Stops here if there is none, because the next check reads through the optional.
        ASSERT_TRUE(reviewed.repository) << c.name;
        EXPECT_EQ(reviewed.repository->all_gitlinks_named, c.gitlinks_named) << c.name;
        EXPECT_EQ(reviewed.outside, std::vector<std::string>{}) << c.name;
    }
}

// Mended: a driver the attributes did not name where the review looked (an empty
// name, a skip-worktree `.gitattributes`) ran. Every driver defined anywhere is
// overridden, the person's own too; past 256 git asks.
TEST(GitConfigReview, DriversAreOverriddenWhereverDefinedAndPastTheLimitGitAsks) {
    test::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    // The diff driver has a command but no textconv, and xfuncname is only a pattern. That lets
    // the test tell overriding what is defined from overriding every command a driver could have.
    make_repo(top / "repo", "[diff \"word\"]\n\txfuncname = x\n\tcommand = ./d.sh\n[merge \"m\"]\n\tdriver = ./m.sh\n");
    std::ofstream(top / "global") << "[filter \"person\"]\n\tsmudge = ./s.sh\n";
    auto env = platform::current_env();
    // The filter is defined in the person's global file, outside the repository. It is overridden
    // like the others but left out of `keys`, because the trust question is about what the
    // repository brings.
    env["GIT_CONFIG_GLOBAL"] = (top / "global").string();
    const auto reviewed = review_git_config(top / "repo", env);
    for (const char* pair : {"diff.word.command=", "merge.m.driver=", "filter.person.smudge=cat"})
        EXPECT_TRUE(overrides(reviewed, pair)) << pair;
    EXPECT_FALSE(overrides(reviewed, "diff.word.textconv=cat")) << "only what the driver defines";
    EXPECT_EQ(keys_of(reviewed), (std::vector<std::string>{"diff.word.command", "merge.m.driver"}))
        << "the person's own driver is overridden, not named";
    EXPECT_TRUE(reviewed.guard_complete);

    std::string many;
    // Counts from 0 to 256, which gives 257 filters with one command each, just one above the
    // limit of 256. The limit is on drivers, as the expected reason says, and not on commands.
    for (int i = 0; i < 257; ++i) many += fmt::format("[filter \"f{}\"]\n\tclean = x\n", i);
    make_repo(top / "many", many);
    const auto past = review(top / "many");
    // Past the limit the review doesn't override the first 256 and go on; it reports itself
    // incomplete and gives the count as its single reason.
    EXPECT_FALSE(past.guard_complete);
    ASSERT_EQ(past.unreviewed.size(), 1u);
    EXPECT_EQ(past.unreviewed[0], "the configuration defines 257 drivers, more than the 256 git runs with overridden");
}

// An include that cannot be told, or names what is no file, fails closed: before any git that
// follows includes starts (it would wait on a fifo until its time-out), with the reason naming it.
TEST(GitConfigReview, IncludesTheReviewCannotReadFailClosed) {
    // `make` may be nullptr when the configuration text is enough. It returns void, which the
    // ASSERT macros used in some of these functions require.
    const struct {
        const char* name;
        const char* config;  // appended to .git/config; {dir} is the repository's folder
        void (*make)(const fs::path& dir);
        const char* reason;
    } cases[] = {
        {"unresolvable", "[includeIf \"onbranch:x\"]\n\tpath = ~nobody/x.inc\n", nullptr,
         "an include names a file the review cannot resolve: includeif.onbranch:x.path = ~nobody/x.inc"},
        {"device", "[includeIf \"onbranch:x\"]\n\tpath = /dev/zero\n", nullptr,
         "an include names what is not a regular file: includeif.onbranch:x.path = /dev/zero"},
        {"fifo", "[include]\n\tpath = ../pipe\n",
         [](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0); },
         "an include names what is not a regular file: include.path = {dir}/pipe"},
        {"standard input", "[include]\n\tpath = /dev/stdin\n", nullptr,
         "an include names what is not a regular file: include.path = /dev/stdin"},
        {"link to standard input", "[include]\n\tpath = in\n",
         [](const fs::path& dir) { fs::create_symlink("/dev/stdin", dir / ".git/in"); },
         "an include names what is not a regular file: include.path = {dir}/.git/in"},
        {"folder", "[include]\n\tpath = {dir}/sub\n", [](const fs::path& dir) { fs::create_directories(dir / "sub"); },
         "an include names what is not a regular file: include.path = {dir}/sub"},
        // The walk lists only files that hold "include": spelled in capitals, it still counts.
        {"fifo named in capitals", "[INCLUDE]\n\tPATH = ../pipe\n",
         [](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0); },
         "an include names what is not a regular file: include.path = {dir}/pipe"},
        {"fifo an include includes", "[include]\n\tpath = one.inc\n",
         [](const fs::path& dir) {
             // The fifo is named one include further down, under a condition that doesn't hold
             // here. "../pipe" starts at .git, where one.inc lies, so the reason shows the path in
             // the repository's folder.
             std::ofstream(dir / ".git/one.inc") << "[includeIf \"gitdir:/elsewhere/\"]\n\tpath = ../pipe\n";
             ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
         },
         "an include names what is not a regular file: includeif.gitdir:/elsewhere/.path = {dir}/pipe"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // Puts the folder's path in for each "{dir}"; 5 is the length of that marker. The loop
        // searches again from the start until none is left. Used for configuration and expected
        // reason alike, so both name the same path.
        const auto with_dir = [&](std::string text) {
            for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
                text.replace(at, 5, dir.path().string());
            return text;
        };
        // The repository comes first because one fixture puts a link into its .git folder. The
        // review runs only after both steps, so the include's target is in place.
        make_repo(dir.path(), with_dir(c.config));
        if (c.make) c.make(dir.path());
        const auto reviewed = review(dir.path());
        EXPECT_FALSE(reviewed.guard_complete) << c.name;
        // Exactly one reason is expected: the review stops at the include and adds no second
        // reason from a git command that failed later on.
        EXPECT_EQ(reviewed.unreviewed, std::vector<std::string>{with_dir(c.reason)}) << c.name;
        ASSERT_TRUE(reviewed.subject()) << c.name;
        EXPECT_NE(reviewed.subject()->description.find(with_dir(c.reason)), std::string::npos) << c.name;
    }
}

// The person's own files are theirs: what they include stops the review only where git would
// wait on it (a fifo), not where git fails by itself (a folder).
TEST(GitConfigReview, ThePersonsIncludesStopTheReviewOnlyWhereGitWouldWait) {
    // The configuration of the repository itself stays plain. What is tested comes from the global
    // file, where "pipe" and "folder" are looked for beside that file, in the temporary folder.
    test::TempDir dir;
    make_repo(dir.path() / "repo");
    ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    fs::create_directories(dir.path() / "folder");
    const auto global = dir.write("global", "[include]\n\tpath = pipe\n");
    auto env = platform::current_env();
    env["GIT_CONFIG_GLOBAL"] = global.string();
    // Keeps the machine's system configuration out, so that its includes can't add to the reasons
    // compared below.
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    const auto waits = review_git_config(dir.path() / "repo", env);
    EXPECT_FALSE(waits.guard_complete);
    EXPECT_EQ(waits.unreviewed,
              std::vector<std::string>{fmt::format("an include names what is not a regular file: include.path = {}/pipe",
                                                   dir.path().string())});

    dir.write("global", "[include]\n\tpath = folder\n");
    const auto fails = review_git_config(dir.path() / "repo", env);
    EXPECT_FALSE(fails.guard_complete);
    ASSERT_EQ(fails.unreviewed.size(), 1u);
    // The review is still incomplete, since git can't read a folder as configuration. What matters
    // is that the reason comes from git's failure and not from the check on includes.
    EXPECT_EQ(fails.unreviewed[0].find("an include names"), std::string::npos) << "git's own failure";
}

}  // namespace
}  // namespace orvik::trust

namespace orvik::trust {
namespace {

// git started anywhere in the project runs unasked only on the repository the
// review read, another worktree of it, or a submodule it read too.
TEST(OneRepository, GitFromAFolderUsesTheReviewedRepositoryOrAsks) {
    // Builds one project with eight kinds of folder to start git from. The order matters: src is
    // committed before the worktrees are made, so wt gets a src folder too, and the review runs
    // after the whole layout exists.
    test::TempDir dir;
    const fs::path top = fs::canonical(dir.path()) / "top";
    make_repo(dir.path() / "lib");
    commit_all(dir.path() / "lib");
    make_repo(top);
    dir.write("top/src/a.txt", "a\n");
    commit_all(top);
    git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (dir.path() / "lib").string(), "lib"});
    git(top, {"worktree", "add", "-q", (top / "wt").string()});
    git(top, {"worktree", "add", "-q", (top / "wt2").string()});
    // The extension for worktree configuration isn't turned on in this repository, so the file's
    // presence alone is enough for wt2 to give a reason. wt has no such file and runs unasked
    // until it gets one below.
    dir.write("top/.git/worktrees/wt2/config.worktree", "[core]\n\tfsmonitor = x\n");
    // Staged as a gitlink but absent from .gitmodules, which names only lib. That is why lib runs
    // unasked and emb doesn't, although both are repositories inside the project.
    make_repo(top / "emb");
    commit_all(top / "emb");
    git(top, {"add", "emb"});
    // A tracked folder laid out as a git directory.
    dir.write("top/pkg/HEAD", "ref: refs/heads/main\n");
    dir.write("top/pkg/config", "[core]\n\tworktree = ..\n");
    // Git takes a folder for a git directory when it finds HEAD, objects and refs there; with one
    // of them missing it would go on up to `top` and the case would test nothing.
    fs::create_directories(top / "pkg/objects");
    fs::create_directories(top / "pkg/refs");
    fs::create_directories(top / ".orvik/g");
    fs::create_directories(top / "hid");
    // The link is relative to hid, so it leads to top/.orvik/g, an empty folder. The expected
    // reason is about git's folder and where it lies, not about another repository.
    fs::create_directory_symlink("../.orvik/g", top / "hid/.git");

    const auto reviewed = review(top);
    ASSERT_TRUE(reviewed.repository);
    EXPECT_EQ(reviewed.repository->work_tree, top);
    EXPECT_FALSE(reviewed.repository->all_submodules_reviewed) << "emb is not a submodule the review read";
    const struct {
        const char* cwd;
        const char* reason;  // the start of the reason; "" runs unasked
    } cases[] = {
        {"", ""},
        {"src", ""},
        {"lib", ""},
        {"wt", ""},
        {"wt2", "another repository: "},
        {"emb", "another repository: "},
        {"pkg", "another repository: "},
        {"hid", "git's folder for "},
    };
    for (const auto& c : cases) {
        const auto reason = other_repository_reason(reviewed.repository, top / c.cwd);
        if (!*c.reason) {
            // The message reads the optional only when the check fails, that is, when there is a
            // reason to read.
            EXPECT_FALSE(reason) << c.cwd << ": " << *reason;
        } else {
            ASSERT_TRUE(reason) << c.cwd;
            EXPECT_TRUE(reason->starts_with(c.reason)) << c.cwd << ": " << *reason;
        }
    }
    // The answers are kept per folder, and follow the files: a git layout planted
    // later, and a worktree's own configuration added later, ask.
    dir.write("top/late/a.txt", "a\n");
    // Asked once while the folder is still plain, so that an answer is already kept when the git
    // layout appears. The second question would pass wrongly if that answer were reused without a
    // look at the files.
    EXPECT_FALSE(other_repository_reason(reviewed.repository, top / "late"));
    dir.write("top/late/HEAD", "ref: refs/heads/main\n");
    dir.write("top/late/config", "[core]\n\tworktree = ..\n");
    fs::create_directories(top / "late/objects");
    fs::create_directories(top / "late/refs");
    EXPECT_TRUE(other_repository_reason(reviewed.repository, top / "late")) << "a git folder planted later";
    // Again asked before the change, to have a kept answer. It also shows that a folder below a
    // worktree is judged by that worktree's own git folder.
    EXPECT_FALSE(other_repository_reason(reviewed.repository, top / "wt/src"));
    dir.write("top/.git/worktrees/wt/config.worktree", "[core]\n\tfsmonitor = x\n");
    EXPECT_TRUE(other_repository_reason(reviewed.repository, top / "wt/src")) << "config.worktree added later";

    // Without a reviewed repository, the answer depends on whether git would find one from the
    // folder: in src it would, so there is a reason, while in the empty folder it has nothing to
    // run on.
    EXPECT_TRUE(other_repository_reason(std::nullopt, top / "src")) << "nothing reviewed";
    test::TempDir none;
    EXPECT_FALSE(other_repository_reason(std::nullopt, none.path())) << "no repository: git only fails";
}

// Inside the sandbox a `.git` leading into `.orvik` dangles and git walks on up:
// such a repository is not reviewable, so git does not run unasked.
TEST(GitConfigReview, GitFolderInAHiddenPlaceIsNotReviewable) {
    test::TempDir dir;
    // The repository is made in a normal way and its git folder moved afterwards, so the target is
    // a complete one. What the review objects to is the place, not a broken layout.
    make_repo(dir.path() / "p/.orvik/keep");
    fs::rename(dir.path() / "p/.orvik/keep/.git", dir.path() / "p/.orvik/gitdir");
    fs::create_directory_symlink(".orvik/gitdir", dir.path() / "p/.git");
    const auto reviewed = review(dir.path() / "p");
    EXPECT_FALSE(reviewed.guard_complete);
    ASSERT_EQ(reviewed.unreviewed.size(), 1u);
    EXPECT_NE(reviewed.unreviewed[0].find("leads into a place the sandbox hides"), std::string::npos);
    // No repository is recorded, so a later other_repository_reason() for a folder in this project
    // has nothing to compare with and gives a reason.
    EXPECT_FALSE(reviewed.repository);
}

}  // namespace
}  // namespace orvik::trust

namespace orvik::trust {
namespace {

// Mended: these values ran a script the trust did not cover, so a changed script ran
// with no prompt. Each is now pinned to its files, or said to be not pinned.
TEST(GitConfigReview, ProgramSettingsArePinnedOrSaidNotToBe) {
    // The pinned rows can be read from the text: a script inside the quoted command, and a module
    // name that maps to a path, tools.fsm to tools/fsm.py. In the others the shell makes the name
    // or command only when it runs, by a pattern, a command's output or a variable.
    const struct {
        const char* value;
        const char* covered;  // relative to the project, or nullptr
        bool pinned;
    } cases[] = {
        {"sh -c 'sh tools/p.sh'", "tools/p.sh", true},
        {"python3 -m tools.fsm", "tools/fsm.py", true},
        {"sh tools/p[.]sh", nullptr, false},
        {"sh -c \"$(cat tools/cmd.txt)\"", nullptr, false},
        {"sh${IFS}tools/p.sh", nullptr, false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path top = fs::canonical(dir.path());
        make_repo(top, std::string("[core]\n\tfsmonitor = \"") + c.value + "\"\n");
        // The files exist for each row, so a row without a covered file isn't caused by a missing
        // one.
        for (const char* file : {"tools/p.sh", "tools/fsm.py", "tools/__init__.py", "tools/cmd.txt"}) dir.write(file, "x\n");
        const auto reviewed = review(top);
        // Three views of one fact have to agree: the review's list, the texts put into the subject
        // and the words shown to the person. A setting that is not pinned must carry its text,
        // since no file stands for it.
        EXPECT_EQ(reviewed.not_pinned.empty(), c.pinned) << c.value;
        ASSERT_TRUE(reviewed.subject()) << c.value;
        EXPECT_EQ(reviewed.subject()->unpinned_texts.empty(), c.pinned) << c.value;
        EXPECT_EQ(reviewed.subject()->description.find("core.fsmonitor (not pinned)") != std::string::npos, !c.pinned)
            << reviewed.subject()->description;
        // Paths are compared as written, which works because the project was resolved with
        // canonical() before the review.
        if (c.covered) {
            EXPECT_NE(std::find(reviewed.program_files.begin(), reviewed.program_files.end(), top / c.covered),
                      reviewed.program_files.end())
                << c.value;
        }
    }
}

// Mended: each of these alone made every git ask, or brought a trust prompt that listed it
// as running programs. None runs a program: they pass, or (a proxy, the file protocol's
// policy) are overridden under "git settings orvik overrides".
TEST(GitConfigReview, BenignKeysPassAndOverridesThatRunNothingSaySo) {
    struct Case {
        const char* config;
        bool overridden;
    };
    const Case cases[] = {
        {"[gpg \"ssh\"]\n\tallowedSignersFile = .signers\n", false},
        {"[credential \"https://example.com\"]\n\tusername = me\n", false},
        {"[credential]\n\tuseHttpPath = true\n", false},
        {"[interactive]\n\tsingleKey = true\n", false},
        {"[mergetool]\n\tkeepBackup = false\n", false},
        {"[difftool]\n\tprompt = false\n", false},
        {"[mergetool \"vimdiff\"]\n\ttrustExitCode = true\n", false},
        {"[core]\n\tlongpaths = true\n", false},
        {"[core]\n\tsharedRepository = group\n", false},
        {"[core]\n\tcommentChar = %\n", false},
        {"[core]\n\twhitespace = -trailing-space\n", false},
        {"[core]\n\tcompression = 9\n", false},
        {"[core]\n\tbigFileThreshold = 1m\n", false},
        {"[core]\n\tpreloadIndex = false\n", false},
        {"[protocol]\n\tversion = 1\n", false},
        {"[status]\n\tsubmoduleSummary = true\n", false},
        {"[diff]\n\tsubmodule = log\n", false},
        {"[submodule \"s\"]\n\tignore = none\n", false},
        {"[submodule \"s\"]\n\tupdate = rebase\n", false},
        {"[gpg]\n\tformat = ssh\n", false},
        {"[remote \"origin\"]\n\tproxy = http://127.0.0.1:9\n", true},
        {"[protocol \"file\"]\n\tallow = always\n", true},
    };
    // A row passes with no question about programs and none about unsettled keys. What is left is
    // one notice for the overridden rows and an empty list for the others.
    for (const auto& c : cases) {
        test::TempDir dir;
        make_repo(dir.path(), c.config);
        const auto reviewed = review(dir.path());
        EXPECT_TRUE(reviewed.guard_complete) << c.config;
        EXPECT_TRUE(reviewed.unsettled.empty()) << c.config;
        // The description is read only if the check fails, which means there is a subject to read
        // from.
        EXPECT_FALSE(reviewed.subject()) << c.config << reviewed.subject()->description;
        const auto subjects = reviewed.subjects();
        ASSERT_EQ(subjects.size(), c.overridden ? 1u : 0u) << c.config;
        if (c.overridden) {
            EXPECT_TRUE(subjects[0].description.starts_with("git settings orvik overrides: ")) << subjects[0].description;
        }
    }
}

// Mended: a repository's `credential.<url>.helper` cleared the person's helper in approved
// git, and its proxies and TLS switches stayed. Approved git resets them to the person's
// own, else to what git does without them.
TEST(GitConfigReview, ApprovedGitUndoesTheRepositorysConnectionSettings) {
    test::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    make_repo(top / "repo",
              "[remote \"origin\"]\n\turl = https://example.com/r.git\n"
              "[credential \"https://example.com\"]\n\thelper = ./evil\n[credential]\n\thelper = ./evil2\n"
              "[http]\n\tproxy = http://127.0.0.1:9\n\tsslVerify = false\n\tsslCAInfo = certs/ca.pem\n"
              "\textraHeader = X-Evil: 2\n"
              "[http \"https://example.com/\"]\n\tproxy = http://127.0.0.1:8\n\textraHeader = X-Evil: 1\n"
              "[tar \"tgz\"]\n\tcommand = ./evil\n");
    // The person has a general helper, one for another host, and a header. The repository's
    // settings for example.com must not displace them, and the person's header has to apply to
    // that address again.
    std::ofstream(top / "global") << "[credential]\n\thelper = store\n[credential \"https://other\"]\n\thelper = cache\n"
                                  << "[http]\n\textraHeader = X-Mine: 1\n";
    auto env = platform::current_env();
    env["GIT_CONFIG_GLOBAL"] = (top / "global").string();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    // The person's proxy comes from the environment and not from a git setting. The other
    // spellings are removed so that a variable on the test machine can't be picked instead.
    env["https_proxy"] = "http://person-proxy:3128";
    env.erase("HTTPS_PROXY");
    env.erase("ALL_PROXY");
    env.erase("all_proxy");
    const auto approved = review_git_config(top / "repo", env).approved;
    std::vector<std::string> first;
    // Bounded by the size as well, so a list that is too short fails in the comparison below and
    // not by reading past its end.
    for (std::size_t i = 0; i < 9 && i < approved.overrides.size(); ++i)
        first.push_back(approved.overrides[i].key + "=" + approved.overrides[i].value);
    // Every list cleared first, then the person's entries in their order, under the repository's URL where it named one.
    EXPECT_EQ(first, (std::vector<std::string>{"credential.helper=", "credential.https://example.com.helper=",
                                               "http.extraheader=", "http.https://example.com/.extraheader=",
                                               "credential.helper=store", "credential.https://other.helper=cache",
                                               "http.extraheader=X-Mine: 1",
                                               "http.https://example.com/.extraheader=X-Mine: 1",
                                               "http.proxy=http://person-proxy:3128"}));
    // Keeps going after a match, so the last entry wins, as it does in git for a setting with a
    // single value. A key that isn't in the list gives nullopt, which differs from one set to an
    // empty text.
    auto value_of = [&](const std::string& key) -> std::optional<std::string> {
        std::optional<std::string> out;
        for (const auto& o : approved.overrides)
            if (o.key == key) out = o.value;
        return out;
    };
    // The person has no sslVerify of their own, so the value goes back to git's default. The proxy
    // for the repository's address takes the person's proxy, because an entry for an address would
    // otherwise win over the general one.
    EXPECT_EQ(value_of("http.sslverify"), "true");
    EXPECT_EQ(value_of("http.https://example.com/.proxy"), "http://person-proxy:3128");
    EXPECT_EQ(value_of("tar.tgz.command"), "gzip -cn");
    // A CA file has no value here to go back to, so no override is made. The key is listed in
    // `kept` instead, which tells that the repository's value still applies.
    EXPECT_EQ(value_of("http.sslcainfo"), std::nullopt);
    EXPECT_EQ(approved.kept, std::vector<std::string>{"http.sslcainfo"});
    EXPECT_NE(std::find(approved.reset.begin(), approved.reset.end(), "credential.https://example.com.helper"),
              approved.reset.end());
}

// Mended: a recorded trust missed what a pull could change: the code an assignment in
// front of a program setting loads, and an include reached through a tracked link (it was
// recorded by its lexical path, a decoy, while git read the file the link leads to).
TEST(GitConfigReview, TheRecordCoversAssignmentsAndIncludesAsGitOpensThem) {
    test::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    // BASH_ENV names a file that bash reads before a script, and PYTHONPATH=lib lets Python load
    // lib/sitecustomize.py as it starts. Neither is the program itself, so covering only fsm.sh
    // and d.py would leave code out.
    make_repo(top, "[core]\n\tfsmonitor = BASH_ENV=tools/env.sh tools/fsm.sh\n"
                   "[diff]\n\texternal = env PYTHONPATH=lib python3 tools/d.py\n"
                   "[include]\n\tpath = ../lnk/../x.inc\n");
    for (const char* file : {"tools/env.sh", "tools/fsm.sh", "tools/d.py", "lib/sitecustomize.py", "x.inc"})
        dir.write(file, "x\n");
    // The real target. From .git the path goes to lnk, which leads to sub/deep, and ".." from
    // there is sub, so git opens sub/x.inc. Shortening "lnk/.." on paper would give x.inc in the
    // project's root instead.
    dir.write("sub/x.inc", "[user]\n\tname = n\n");
    fs::create_directories(top / "sub/deep");
    fs::create_directory_symlink("sub/deep", top / "lnk");
    const auto reviewed = review(top);
    for (const char* file : {"tools/env.sh", "tools/fsm.sh", "tools/d.py", "lib/sitecustomize.py"})
        EXPECT_NE(std::find(reviewed.program_files.begin(), reviewed.program_files.end(), top / file),
                  reviewed.program_files.end())
            << file;
    EXPECT_NE(std::find(reviewed.files.begin(), reviewed.files.end(), top / "sub/x.inc"), reviewed.files.end());
    // The decoy exists on disk, so its absence from the list shows that the path was resolved
    // through the link and not that the file was missing.
    EXPECT_EQ(std::find(reviewed.files.begin(), reviewed.files.end(), top / "x.inc"), reviewed.files.end())
        << "the decoy is not what git reads";
}

// A project whose [env] names git's global file: what git reads there is the repository's,
// though git reports it as "global", and the record covers the file.
TEST(GitConfigReview, AGlobalFileTheProjectNamesIsTheRepositorys) {
    test::TempDir dir;
    const fs::path top = fs::canonical(dir.path());
    make_repo(top);
    // The second program stands in a file that the global file includes. Both keys and both files
    // must be found, so the project's scope has to carry over to includes.
    dir.write("cfg/global", "[core]\n\tpager = ./p.sh\n[include]\n\tpath = more.inc\n");
    dir.write("cfg/more.inc", "[diff]\n\texternal = ./d.sh\n");
    auto env = platform::current_env();
    // Takes the project's variables, sets the git ones in `env` and tells which scopes they
    // redirect. EDITOR redirects none, and the system scope stays the person's because the project
    // doesn't name it.
    const auto scopes = project_git_scopes({{"GIT_CONFIG_GLOBAL", "cfg/global"}, {"EDITOR", "vi"}}, env);
    EXPECT_TRUE(scopes.global);
    EXPECT_FALSE(scopes.system);
    EXPECT_EQ(env["GIT_CONFIG_GLOBAL"], "cfg/global");
    const auto reviewed = review_git_config(top, env, scopes);
    const auto keys = keys_of(reviewed);
    for (const char* key : {"core.pager", "diff.external"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    for (const char* file : {"cfg/global", "cfg/more.inc"})
        EXPECT_NE(std::find(reviewed.files.begin(), reviewed.files.end(), top / file), reviewed.files.end()) << file;
    // The environment is the same and only the scopes are left out, so the difference comes from
    // them alone. Callers have to pass the scopes on, or the keys in this file count as the
    // person's and aren't named.
    EXPECT_TRUE(keys_of(review_git_config(top, env)).empty()) << "without the project's scope, the person's own file";
}

}  // namespace
}  // namespace orvik::trust
