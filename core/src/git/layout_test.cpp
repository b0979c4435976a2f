// Tests for telling git's own layouts from a `.git` that leads elsewhere.
#include "git/layout.hpp"

#include <gtest/gtest.h>

#include "places/layout.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::git {
namespace {

namespace fs = std::filesystem;

// Builds real checkouts on disk, most of them with git itself, and checks how checkout_layout
// classifies each `.git` entry and whether it counts as hidden. A table pairs a builder with the
// expected answer: git's own layouts first, then imitations that each break one of the rules. A
// second test covers find_checkout's walk upward, including a bare layout nested in a checkout and
// a folder with no repository above it.
void repo(const fs::path& dir) {
    fs::create_directories(dir);
    test::git(dir, {"init", "-q", "-b", "main"});
    // The empty commit gives `worktree add` and `submodule add` something to check out. The
    // identity comes with the command, so the person's own configuration needs none.
    test::git(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
}

TEST(CheckoutLayout, GitsOwnLayoutsAndWhatLeadsElsewhere) {
    struct Case {
        const char* name;
        // Lays the case out under `d`; returns the checkout to classify.
        fs::path (*make)(const test::TempDir& d);
        Layout layout;
        bool hidden;
    } cases[] = {
        {"folder", [](const test::TempDir& d) { repo(d.path() / "p"); return d.path() / "p"; }, Layout::Folder, false},
        {"linked worktree", [](const test::TempDir& d) {
             repo(d.path() / "main");
             test::git(d.path() / "main", {"worktree", "add", "-q", (d.path() / "wt").string()});
             return d.path() / "wt";
         }, Layout::LinkedWorktree, false},
        {"submodule", [](const test::TempDir& d) {
             repo(d.path() / "lib");
             repo(d.path() / "top");
             // Current git refuses by default to clone a submodule from a local path. The path has
             // two parts so that the match against modules/sub/lib covers more than a single
             // folder name.
             test::git(d.path() / "top", {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                                          (d.path() / "lib").string(), "sub/lib"});
             return d.path() / "top/sub/lib";
         }, Layout::Submodule, false},
        {"file naming another repository", [](const test::TempDir& d) {
             repo(d.path() / "other");
             // The target exists, so nothing is hidden, but it lies neither in a `worktrees`
             // folder nor in a super's `modules`.
             d.write("p/.git", "gitdir: ../other/.git\n");
             return d.path() / "p";
         }, Layout::Other, false},
        {"link to a folder", [](const test::TempDir& d) {
             repo(d.path() / "other");
             fs::create_directories(d.path() / "p");
             // The target is relative to p, where the link lies. A link is Other wherever it
             // leads, as layout_at returns before it compares any layout.
             fs::create_directory_symlink("../other/.git", d.path() / "p/.git");
             return d.path() / "p";
         }, Layout::Other, false},
        {"folder with a commondir", [](const test::TempDir& d) {
             repo(d.path() / "p");
             // Leads from p/.git up to the temp folder, which exists, so the case is not hidden;
             // having a commondir at all is what rules out Folder.
             d.write("p/.git/commondir", "../..\n");
             return d.path() / "p";
         }, Layout::Other, false},
        {"worktree folder whose commondir leads elsewhere", [](const test::TempDir& d) {
             repo(d.path() / "p");
             // Meets every other rule for a linked worktree: the parent is called `worktrees` and
             // `gitdir` names this `.git` back. Only commondir differs, as four steps up from x
             // reach the temp folder and so `secret`, not p/fake.
             fs::create_directories(d.path() / "p/fake/worktrees/x");
             d.write("p/fake/worktrees/x/gitdir", (d.path() / "p/w/.git").string() + "\n");
             d.write("p/fake/worktrees/x/commondir", "../../../../secret\n");
             // Has to exist, or the common folder would resolve to nothing and the case would come
             // out hidden.
             fs::create_directories(d.path() / "secret");
             d.write("p/w/.git", "gitdir: ../fake/worktrees/x\n");
             return d.path() / "p/w";
         }, Layout::Other, false},
        {"submodule folder through a link", [](const test::TempDir& d) {
             repo(d.path() / "top");
             repo(d.path() / "secret");
             fs::create_directories(d.path() / "top/.git/modules");
             // The path as written fits modules/lib, but the real path is secret/.git, and
             // is_submodule compares the real one.
             fs::create_directory_symlink(d.path() / "secret/.git", d.path() / "top/.git/modules/lib");
             d.write("top/lib/.git", "gitdir: ../.git/modules/lib\n");
             return d.path() / "top/lib";
         }, Layout::Other, false},
        {"link into .orvik", [](const test::TempDir& d) {
             repo(d.path() / "p/.orvik/gitdir");
             fs::rename(d.path() / "p/.orvik/gitdir/.git", d.path() / "p/.orvik/g");
             fs::create_directory_symlink(".orvik/g", d.path() / "p/.git");
             return d.path() / "p";
         }, Layout::Other, true},
        // Other places the sandbox hides than `.orvik`: orvik's own user folders.
        {"file naming a repository in orvik's data folder", [](const test::TempDir& d) {
             // Named after the temp folder, which keeps this case's files in a subfolder of their
             // own within the data folder.
             const auto stash = *places::user_data_dir() / d.path().filename() / "stash";
             repo(stash);
             d.write("p/.git", "gitdir: " + (stash / ".git").string() + "\n");
             return d.path() / "p";
         }, Layout::Other, true},
        {"commondir leading into orvik's configuration folder", [](const test::TempDir& d) {
             // The git folder itself is in plain view here; a hidden common folder is enough to
             // hide the checkout.
             repo(d.path() / "p");
             const auto common = *places::user_config_dir() / d.path().filename() / "common";
             fs::create_directories(common);
             d.write("p/.git/commondir", common.string() + "\n");
             return d.path() / "p";
         }, Layout::Other, true},
        {"file naming nothing", [](const test::TempDir& d) {
             // With no folder to resolve, real() gives nullopt, which layout_at counts as hidden.
             d.write("p/.git", "gitdir: ../gone\n");
             return d.path() / "p";
         }, Layout::Other, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path checkout = c.make(dir);
        const auto layout = checkout_layout(checkout);
        // A failed ASSERT leaves the whole test, so later cases don't run; without it the lines
        // below would dereference an empty optional.
        ASSERT_TRUE(layout) << c.name;
        EXPECT_EQ(layout->layout, c.layout) << c.name;
        EXPECT_EQ(layout->hidden, c.hidden) << c.name;
        if (layout->is_own()) {
            ASSERT_TRUE(layout->git_dir && layout->common_dir) << c.name;
            EXPECT_EQ(*layout->git_dir, fs::canonical(*layout->git_dir)) << c.name << ": real paths";
        }
    }
}

TEST(CheckoutLayout, FindsTheNearestCheckoutOrABareLayout) {
    test::TempDir dir;
    repo(dir.path() / "top");
    fs::create_directories(dir.path() / "top/pkg/src");
    auto found = find_checkout(dir.path() / "top/pkg/src");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->work_tree, dir.path() / "top");
    EXPECT_EQ(found->layout, Layout::Folder);

    // A tracked folder laid out as a git directory is found first, as another repository.
    dir.write("top/pkg/HEAD", "ref: refs/heads/main\n");
    // Along with HEAD, `objects` and `refs` complete the shape of a git directory. pkg lies nearer
    // to src than top does, so the walk now stops there.
    fs::create_directories(dir.path() / "top/pkg/objects");
    fs::create_directories(dir.path() / "top/pkg/refs");
    found = find_checkout(dir.path() / "top/pkg/src");
    ASSERT_TRUE(found);
    // pkg has no `.git` entry, so checkout_layout gives nullopt and find_checkout builds this
    // answer itself, with pkg as the git folder and an empty work tree.
    EXPECT_EQ(found->layout, Layout::Other);
    EXPECT_EQ(found->git_dir, dir.path() / "top/pkg");
    EXPECT_TRUE(found->work_tree.empty());

    // Holds only while no folder above the temp folder is a repository, since the walk goes on
    // upward.
    test::TempDir none;
    EXPECT_FALSE(find_checkout(none.path()));
}

}  // namespace
}  // namespace orvik::git
