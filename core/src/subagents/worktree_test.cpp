/*
 * Exercises worktree creation with real git on throwaway repositories, checking the returned path
 * or error text and what is left on disk. Fixtures are built with the `git` helper, while the code
 * under test gets its options from plain_git, which later tests extend with a guard, a sandbox or
 * a refusal. Hooks and filters are detected by the marker files they touch; a marker stays once
 * made, so the protected run has to come before the unprotected one.
 */
#include "subagents/worktree.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.hpp"
#include "sandbox/sandbox.hpp"
#include "support/prerequisites.hpp"
#include "support/temp_dir.hpp"

namespace orvik::subagents {
namespace {

namespace fs = std::filesystem;

// Runs git with a fixed identity and no user or system configuration.
std::string git(const fs::path& dir, std::vector<std::string> args) {
    // git refuses by default to clone a submodule over the file protocol, so without
    // `protocol.file.allow=always` the submodule test could not add its local library.
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.com",
                                  "-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = platform::run_and_capture(argv, {.cwd = dir});
    if (!run || run->exit_code != 0)
        throw std::runtime_error("git failed: " + (run ? run->stderr_data : run.error().message));
    return run->stdout_data;
}

// A repository with one commit of `tracked.txt`.
fs::path make_repo(const test::TempDir& tmp, const std::string& name = "repo") {
    const fs::path repo = tmp.path() / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    tmp.write(fs::path(name) / "tracked.txt", "original\n");
    git(repo, {"add", "tracked.txt"});
    // `git worktree add ... HEAD` needs a commit to check out; the empty repository in the
    // Failures test shows the result without one.
    git(repo, {"commit", "-q", "-m", "one"});
    return repo;
}

// Options as for a trusted project: no guard and no sandbox, so git runs directly. The HOME that
// does not exist and GIT_CONFIG_NOSYSTEM keep the machine's own git configuration from changing
// the results.
GitRunOptions plain_git() {
    GitRunOptions options;
    if (const char* path = std::getenv("PATH")) options.env["PATH"] = path;
    options.env["HOME"] = "/nonexistent";
    options.env["GIT_CONFIG_NOSYSTEM"] = "1";
    return options;
}

// Empty on success, so comparing it with an expected error fails when the call unexpectedly
// succeeds.
std::string error_of(const Result<fs::path>& result) { return result ? "" : result.error().display(); }

TEST(WorktreeSlug, RulesInTheirOrder) {
    // The length is checked before the segments, and 64 bytes is the longest that passes. In `a/`
    // the second segment starts at index 2, the end of the string, and so is empty. The accented
    // letter fails because its bytes lie outside the ASCII ranges, and the message quotes that
    // segment alone, without the `ok` before it.
    const std::pair<std::string, const char*> cases[] = {
        {"agent_explore_1", nullptr},
        {"a/b.c/d-e", nullptr},
        {std::string(64, 'a'), nullptr},
        {"", "slug must not be empty"},
        {std::string(65, 'a'), "slug too long: max 64 chars, got 65"},
        {"a//b", "slug contains an empty segment"},
        {"a/", "slug contains an empty segment"},
        {"a/../b", "slug contains invalid segment: '..'"},
        {"./b", "slug contains invalid segment: '.'"},
        {"a b", "slug segment 'a b' contains invalid characters (allowed: a-z, A-Z, 0-9, ., _, -)"},
        {"ok/\u00e9", "slug segment '\u00e9' contains invalid characters (allowed: a-z, A-Z, 0-9, ., _, -)"},
    };
    for (const auto& [slug, error] : cases) {
        auto result = validate_worktree_slug(slug);
        if (!error) {
            EXPECT_TRUE(result.has_value()) << slug;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << slug;
        EXPECT_EQ(result.error().display(), std::string("configuration error: ") + error);
    }
}

TEST(Worktree, CreatedDetachedAtTheRootFromASubdirectory) {
    test::TempDir tmp("subagent-worktree");
    const auto repo = make_repo(tmp);
    fs::create_directories(repo / "src" / "deep");
    auto created = create_subagent_worktree(repo / "src" / "deep", "agent_general_purpose_1", plain_git());
    ASSERT_TRUE(created.has_value()) << error_of(created);
    EXPECT_EQ(*created, repo / ".worktrees" / "subagents" / "agent_general_purpose_1");
    EXPECT_EQ(test::read_file(*created / "tracked.txt"), "original\n");
    // git prints the branch name here when one is checked out, and the literal `HEAD` when
    // detached.
    EXPECT_EQ(git(*created, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD\n");  // detached
    EXPECT_NE(git(repo, {"worktree", "list"}).find("agent_general_purpose_1"), std::string::npos);

    // Asked again, the linked worktree is reused as it is, edits and all.
    tmp.write(*created / "tracked.txt", "edited\n");
    // The start differs but root and slug do not, so the path is the same. It is recognised as
    // this repository's worktree and returned before any git command could touch the edit.
    auto again = create_subagent_worktree(repo, "agent_general_purpose_1", plain_git());
    ASSERT_TRUE(again.has_value()) << error_of(again);
    EXPECT_EQ(test::read_file(*again / "tracked.txt"), "edited\n");
    EXPECT_EQ(test::read_file(repo / "tracked.txt"), "original\n");
}

// `first/.git` is a file leading to `repo/.git/worktrees/first`, whose `commondir` leads on to
// `repo/.git`; the parent of that is the root. Stopping at the nearest `.git` would nest the
// second worktree inside the first.
TEST(Worktree, FromInsideALinkedWorktreeItGoesToTheMainRepository) {
    test::TempDir tmp("subagent-worktree");
    const auto repo = make_repo(tmp);
    auto first = create_subagent_worktree(repo, "first", plain_git());
    ASSERT_TRUE(first.has_value()) << error_of(first);
    auto second = create_subagent_worktree(*first, "second", plain_git());
    ASSERT_TRUE(second.has_value()) << error_of(second);
    EXPECT_EQ(*second, repo / ".worktrees" / "subagents" / "second");
}

// A submodule's `.git` is a file too, but its git directory has no `commondir`, so the root stays
// `super/lib`. Going up to the superproject would check out the wrong project.
TEST(Worktree, ASubmoduleGetsItsOwnWorktreeNotTheSuperprojects) {
    test::TempDir tmp("subagent-worktree");
    const auto library = make_repo(tmp, "library");
    const auto super = make_repo(tmp, "super");
    git(super, {"submodule", "add", "-q", library.string(), "lib"});
    // The submodule's `.git` is a file with a relative gitdir into the superproject's `.git/modules`.
    ASSERT_TRUE(test::read_file(super / "lib" / ".git").starts_with("gitdir: ../.git/modules/lib"));

    auto created = create_subagent_worktree(super / "lib", "sub", plain_git());
    ASSERT_TRUE(created.has_value()) << error_of(created);
    EXPECT_EQ(*created, super / "lib" / ".worktrees" / "subagents" / "sub");
    EXPECT_EQ(test::read_file(*created / "tracked.txt"), "original\n");
    EXPECT_FALSE(fs::exists(super / ".worktrees"));
}

// The two slugs fail at different steps. `taken` has no `.git` file at all. `copied` has one that
// still names `other/.git/worktrees/foreign`: the folder name `worktrees` fits, but the directory
// above it is not this repository's git directory.
TEST(Worktree, AnExistingPathThatIsNotALinkedWorktreeIsLeftAlone) {
    test::TempDir tmp("subagent-worktree");
    const auto repo = make_repo(tmp);
    const auto other = make_repo(tmp, "other");
    auto foreign = create_subagent_worktree(other, "foreign", plain_git());
    ASSERT_TRUE(foreign.has_value()) << error_of(foreign);

    const auto taken = repo / ".worktrees" / "subagents" / "taken";
    tmp.write(taken / "notes.txt", "someone's notes\n");
    // A linked worktree of another repository copied in is not this repository's either.
    fs::copy(*foreign, repo / ".worktrees" / "subagents" / "copied", fs::copy_options::recursive);
    for (const char* slug : {"taken", "copied"}) {
        auto result = create_subagent_worktree(repo, slug, plain_git());
        ASSERT_FALSE(result.has_value()) << slug;
        EXPECT_EQ(result.error().display(),
                  "configuration error: worktree path " + (repo / ".worktrees" / "subagents" / slug).string() +
                      " already exists and is not a linked worktree of this repository");
    }
    EXPECT_EQ(test::read_file(taken / "notes.txt"), "someone's notes\n");
}

TEST(Worktree, Failures) {
    test::TempDir tmp("subagent-worktree");
    fs::create_directories(tmp.path() / "plain");
    EXPECT_EQ(error_of(create_subagent_worktree(tmp.path() / "plain", "a", plain_git())),
              "configuration error: not inside a git repository: " + (tmp.path() / "plain").string());
    // This start is no repository either, so the slug error shows that the slug is checked first.
    EXPECT_EQ(error_of(create_subagent_worktree(tmp.path() / "plain", "a/../b", plain_git())),
              "configuration error: slug contains invalid segment: '..'");

    const auto empty = tmp.path() / "empty";
    fs::create_directories(empty);
    git(empty, {"init", "-q"});
    const auto no_commit = error_of(create_subagent_worktree(empty, "a", plain_git()));
    EXPECT_TRUE(no_commit.starts_with("configuration error: git worktree add failed: ")) << no_commit;
    // git's wording can vary, so the test asks only that some of its stderr follows the prefix.
    EXPECT_GT(no_commit.size(), std::string("configuration error: git worktree add failed: ").size());

    // A committed `.worktrees` link must not carry the checkout out of the repository.
    const auto repo = make_repo(tmp);
    fs::create_directories(tmp.path() / "outside");
    fs::create_directory_symlink(tmp.path() / "outside", repo / ".worktrees");
    // Looking through the link, the check for an existing path finds nothing at
    // `outside/subagents/a`, so the refusal comes from the next step, making the parent folder
    // without following links.
    const auto linked = error_of(create_subagent_worktree(repo, "a", plain_git()));
    EXPECT_TRUE(linked.starts_with("configuration error: failed to create worktree parent dir: refusing to use"))
        << linked;
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
}

TEST(Worktree, UntrustedProjectRunsGitWithTheGuard) {
    test::TempDir tmp("subagent-worktree");
    const auto repo = make_repo(tmp);
    // The repository's own hook would run on checkout.
    const auto marker = tmp.path() / "hook-ran";
    tmp.write("repo/.git/hooks/post-checkout", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    fs::permissions(repo / ".git" / "hooks" / "post-checkout", fs::perms::owner_all);

    auto guarded = plain_git();
    guarded.guard = git::GitGuard{};
    auto created = create_subagent_worktree(repo, "guarded", guarded);
    ASSERT_TRUE(created.has_value()) << error_of(created);
    EXPECT_FALSE(fs::exists(marker));

    // Without the guard the hook runs, which shows the guard is what stopped it.
    auto unguarded = create_subagent_worktree(repo, "unguarded", plain_git());
    ASSERT_TRUE(unguarded.has_value()) << error_of(unguarded);
    EXPECT_TRUE(fs::exists(marker));

    auto refused = plain_git();
    // This is checked before git is started, although the message begins like that of a failed
    // run. The parent folder exists by then, so only the folder of this slug must be absent.
    refused.may_run = false;
    const auto message = error_of(create_subagent_worktree(repo, "refused", refused));
    EXPECT_TRUE(message.starts_with("configuration error: git worktree add failed: this untrusted project"))
        << message;
    EXPECT_FALSE(fs::exists(repo / ".worktrees" / "subagents" / "refused"));
}

// A repository whose checkout runs its own programs: a smudge filter, a post-checkout
// hook and a smudge filter only an include for worktrees defines. Each touches its
// marker outside the repository.
struct HostileRepository {
    fs::path repo;
    std::vector<fs::path> markers;
};

HostileRepository make_hostile_repo(const test::TempDir& tmp) {
    HostileRepository out{make_repo(tmp), {}};
    // Writes a script that touches its own marker. The closing `cat` passes a smudge filter's
    // input through, so the checked-out text stays the same, and it sets the exit status, so a
    // `touch` that fails in the sandbox does not fail the filter.
    const auto program = [&](const std::string& name) {
        out.markers.push_back(tmp.path() / ("marker-" + name));
        const fs::path script = out.repo / ".git" / (name + ".sh");
        tmp.write(fs::relative(script, tmp.path()), "#!/bin/sh\ntouch '" + out.markers.back().string() + "'\ncat\n");
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    };
    tmp.write("repo/.gitattributes", "tracked.txt filter=f\nwt.txt filter=w\n");
    tmp.write("repo/wt.txt", "only in worktrees\n");
    // Committed because the new worktree is filled from HEAD: attributes left uncommitted would
    // not be there to select the filters.
    git(out.repo, {"add", ".gitattributes", "wt.txt"});
    git(out.repo, {"commit", "-q", "-m", "attributes"});
    std::ofstream(out.repo / ".git" / "config", std::ios::app)
        << "[filter \"f\"]\n\tsmudge = sh " << program("filter") << "\n"
        << "[includeIf \"gitdir:**/worktrees/**\"]\n\tpath = wt.inc\n";
    tmp.write("repo/.git/wt.inc", "[filter \"w\"]\n\tsmudge = sh " + program("worktree-include") + "\n");
    // git finds a hook by its file name, so the script is moved into place; the rename keeps its
    // executable bit, without which git would skip it.
    const auto hook = program("hook");
    fs::rename(hook, out.repo / ".git" / "hooks" / "post-checkout");
    return out;
}

TEST(Worktree, ConfinedAddChecksOutAndLeavesNothingOfTheRepositorysProgramsOnTheHost) {
    const auto& available = sandbox::sandbox_availability();
    if (!available.bwrap) {
        // Where prerequisites are required, a missing sandbox fails the test, so the confinement
        // cannot go untested unnoticed.
        if (test::prerequisites_required()) FAIL() << available.cause;
        GTEST_SKIP() << available.cause;
    }
    test::TempDir tmp("subagent-worktree");
    const auto hostile = make_hostile_repo(tmp);
    sandbox::Sandbox door(available.bwrap);
    // No override at all: only the confinement stands between the checkout and the host.
    auto confined = plain_git();
    confined.sandbox = &door;
    auto created = create_subagent_worktree(hostile.repo, "confined", confined);
    ASSERT_TRUE(created.has_value()) << error_of(created);
    EXPECT_EQ(test::read_file(*created / "tracked.txt"), "original\n");
    EXPECT_EQ(test::read_file(*created / "wt.txt"), "only in worktrees\n");
    EXPECT_NE(git(hostile.repo, {"worktree", "list", "--porcelain"}).find("worktree " + created->string() + "\n"),
              std::string::npos);
    EXPECT_EQ(git(*created, {"status", "--porcelain"}), "");
    // The markers lie beside the repository, outside the two folders opened for writing, so a
    // program that ran confined could not leave one here.
    for (const auto& marker : hostile.markers) EXPECT_FALSE(fs::exists(marker)) << marker;

    // Unconfined, each of them runs: the fixture is live.
    auto plain = create_subagent_worktree(hostile.repo, "plain", plain_git());
    ASSERT_TRUE(plain.has_value()) << error_of(plain);
    for (const auto& marker : hostile.markers) EXPECT_TRUE(fs::exists(marker)) << marker;
}

TEST(Worktree, WithTheSandboxOffAnUntrustedProjectsAddRunsOnlyWhenThePersonAllowedIt) {
    test::TempDir tmp("subagent-worktree");
    const auto repo = make_repo(tmp);
    sandbox::Sandbox off(std::nullopt);
    ASSERT_TRUE(off.is_off());
    EXPECT_EQ(isolated_run_ask_reason(false, off),
              "worktree isolation runs `git worktree add` unconfined here: there is no sandbox and the project is not "
              "trusted");
    EXPECT_EQ(isolated_run_ask_reason(true, off), std::nullopt);
    if (const auto& available = sandbox::sandbox_availability(); available.bwrap) {
        EXPECT_EQ(isolated_run_ask_reason(false, sandbox::Sandbox(available.bwrap)), std::nullopt);
    }

    // `person_allowed` stays false, which makes the run confined-only; with the sandbox off, git
    // is then not started at all.
    auto unasked = plain_git();
    unasked.guard = git::GitGuard{};
    unasked.sandbox = &off;
    EXPECT_EQ(error_of(create_subagent_worktree(repo, "unasked", unasked)),
              "configuration error: failed to run git worktree add: no sandbox (bwrap not found in PATH): the command "
              "did not run, as it must not run unconfined");
    // No entry under `.git/worktrees` shows that git did not run. The empty worktree folder was
    // made before the attempt and removed again when it failed.
    EXPECT_FALSE(fs::exists(repo / ".git" / "worktrees" / "unasked"));
    EXPECT_FALSE(fs::exists(repo / ".worktrees" / "subagents" / "unasked"));

    // A home's repository is never checked out where the sandbox would show the home whole.
    auto home = unasked;
    // The home check comes before the sandbox is used, so this error differs from the one above
    // although the sandbox is off here too. `sub` need not exist: the search goes up from it to
    // the repository.
    home.env["HOME"] = repo.string();
    EXPECT_EQ(error_of(create_subagent_worktree(repo / "sub", "home", home)),
              "configuration error: failed to run git worktree add: the repository is your home's: its worktree is "
              "made only in a trusted project");

    // Copied from `unasked`, so HOME is outside the repository again and the guard stays on; the
    // permission alone turns the refusal into an unconfined run.
    auto allowed = unasked;
    allowed.person_allowed = true;
    auto created = create_subagent_worktree(repo, "allowed", allowed);
    ASSERT_TRUE(created.has_value()) << error_of(created);
    EXPECT_EQ(test::read_file(*created / "tracked.txt"), "original\n");
}

}  // namespace
}  // namespace orvik::subagents
