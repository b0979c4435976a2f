// Tests of the glob walk over real folders: order, hidden entries, links and loops.
#include "glob/walker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace orvik::glob {
namespace {

namespace fs = std::filesystem;

// Runs a pattern under `root` and returns the hits relative to it.
std::vector<std::string> run(const fs::path& root, std::string_view relative, WalkOptions options = {},
                             std::vector<std::string>* errors = nullptr) {
    // The pattern is the root, a slash and `relative`, so the walk yields paths with the root in
    // front. The loop below cuts that prefix off and keeps a path without it whole.
    auto w = walk(root.string() + "/" + std::string(relative), std::move(options));
    EXPECT_TRUE(w.has_value());
    std::vector<std::string> out;
    const std::string prefix = root.string() + "/";
    while (auto item = w->next()) {
        if (auto* e = std::get_if<WalkEntry>(&*item)) {
            out.push_back(e->path.starts_with(prefix) ? e->path.substr(prefix.size()) : e->path);
        } else if (errors) {
            // Without an `errors` vector a WalkError is dropped, so an empty result from such a
            // call says only that nothing matched.
            errors->push_back(std::get<WalkError>(*item).path);
        }
    }
    return out;
}

// gtest builds a new fixture for each test, so the links, renames and extra folders one test makes
// do not reach the next. The names tell byte order from a case-blind one: '.' is 0x2E, 'B' is 0x42
// and 'a' is 0x61, so B.h comes before a, and b.txt after it.
class GlobWalk : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("b.txt", "");
        dir.write("a/z.h", "");
        dir.write("a/y.c", "");
        dir.write("a/sub/x.h", "");
        dir.write(".hidden/h.h", "");
        dir.write("B.h", "");
    }
    test::TempDir dir;
};

TEST_F(GlobWalk, WalksDepthFirstInByteOrderWithDirectoriesAndHiddenEntries) {
    EXPECT_EQ(run(dir.path(), "**/*"),
              (std::vector<std::string>{".hidden", ".hidden/h.h", "B.h", "a", "a/sub", "a/sub/x.h", "a/y.c",
                                        "a/z.h", "b.txt"}));
    // B.h is a hit because `**` also stands for no folder at all.
    EXPECT_EQ(run(dir.path(), "**/*.h"), (std::vector<std::string>{".hidden/h.h", "B.h", "a/sub/x.h", "a/z.h"}));
    EXPECT_EQ(run(dir.path(), "*"), (std::vector<std::string>{".hidden", "B.h", "a", "b.txt"}));
    EXPECT_EQ(run(dir.path(), "a/*/x.h"), (std::vector<std::string>{"a/sub/x.h"}));
    EXPECT_EQ(run(dir.path(), "a/**/x.h"), (std::vector<std::string>{"a/sub/x.h"}));
    EXPECT_EQ(run(dir.path(), "**/sub"), (std::vector<std::string>{"a/sub"}));
}

TEST_F(GlobWalk, LiteralPatternsNameOnePath) {
    EXPECT_EQ(run(dir.path(), "a/y.c"), (std::vector<std::string>{"a/y.c"}));
    EXPECT_TRUE(run(dir.path(), "a/nope.c").empty());
    EXPECT_TRUE(run(dir.path(), "nope/*").empty());
    EXPECT_TRUE(run(dir.path(), "b.txt/*").empty());
}

TEST_F(GlobWalk, ATrailingSlashMatchesFoldersOnly) {
    // Opening a FIFO for plain reading blocks until a writer comes, so a walk that opened this one
    // like a file would hang here instead of failing.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "link-to-a");
    fs::create_symlink(dir.path() / "b.txt", dir.path() / "link-to-b");
    struct Case {
        const char* pattern;
        std::vector<std::string> hits;
    } cases[] = {
        {"*/", {".hidden", "a", "link-to-a"}},
        {"a/*/", {"a/sub"}},
        {"**/*.h/", {}},
        {"b.txt/", {}},
        {"fifo/", {}},
        {"link-to-b/", {}},
        {"a/sub/", {"a/sub"}},
        {"link-to-a/", {"link-to-a"}},
    };
    // Hits come back without the trailing slash. A link counts by its target: link-to-a is a hit,
    // link-to-b leads to a regular file and is not.
    for (const auto& c : cases) EXPECT_EQ(run(dir.path(), c.pattern), c.hits) << c.pattern;
}

TEST_F(GlobWalk, ParentComponentsAreWalkedAsWritten) {
    auto name = dir.path().filename().string();
    // The root here is a/ itself, so the prefix cut off ends in "a/" and a hit keeps its "../"
    // part. The four hits are the top-level entries made by SetUp.
    auto hits = run(dir.path() / "a", "../*");
    // Paths come back as written, through the `..` component.
    EXPECT_EQ(hits.size(), 4u);
    // Byte order gives .hidden, B.h, a, b.txt, which puts a at index 2.
    EXPECT_EQ(hits[2], "../a");
    // `*` matches sub, y.c and z.h in a/, but only sub is a folder that `..` can be taken from, so
    // there is one hit.
    auto inner = run(dir.path(), "a/*/../y.c");
    EXPECT_EQ(inner, (std::vector<std::string>{"a/sub/../y.c"}));
}

TEST_F(GlobWalk, FollowsFolderLinksWithoutLooping) {
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "a" / "sub" / "back");
    // A relative target is resolved from the folder holding the link: "." makes self point at the
    // root of the tree, and "../a" below makes c/to_a point at a.
    fs::create_directory_symlink(".", dir.path() / "self");
    fs::create_directories(dir.path() / "c");
    fs::create_directory_symlink("../a", dir.path() / "c" / "to_a");
    // Links back to a folder being walked are listed but not entered; c/to_a is.
    EXPECT_EQ(run(dir.path(), "**/x.h"), (std::vector<std::string>{"a/sub/x.h", "c/to_a/sub/x.h"}));
    // Folder a is walked twice, by its own name and through c/to_a, so having been seen before
    // does not bar a folder. Only being inside it already does, which is why back is listed on
    // both ways down but entered on neither.
    EXPECT_EQ(run(dir.path(), "**/back"), (std::vector<std::string>{"a/sub/back", "c/to_a/sub/back"}));

    WalkOptions no_links;
    // follow_links stays on here, so it is the callback's refusal that keeps the walk out of
    // c/to_a.
    no_links.enter_indirect = [](const WalkEntry&) { return false; };
    EXPECT_EQ(run(dir.path(), "**/x.h", no_links), (std::vector<std::string>{"a/sub/x.h"}));
}

// Without links, a folder is opened from its parent without following: one
// that became a link after it was listed is not entered.
TEST_F(GlobWalk, WithoutLinksAFolderSwappedForALinkIsNotEntered) {
    test::TempDir outside;
    outside.write("x.h", "");
    fs::create_directory_symlink(outside.path(), dir.path() / "linked");
    WalkOptions options;
    options.follow_links = false;
    options.skip = [](std::string_view name) { return name == ".hidden"; };
    // The x.h behind `linked` would show up as linked/x.h if the link were entered.
    EXPECT_EQ(run(dir.path(), "**/*.h", options), (std::vector<std::string>{"B.h", "a/sub/x.h", "a/z.h"}));

    auto w = walk((dir.path() / "**/*").string(), options);
    ASSERT_TRUE(w.has_value());
    // B.h comes first because skip leaves out .hidden. The listing already holds a as a folder, so
    // the swap below happens between listing it and opening it.
    auto first = w->next();  // the base's entries are listed now
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<WalkEntry>(*first).path, (dir.path() / "B.h").string());
    fs::rename(dir.path() / "a", dir.path() / "moved");
    fs::create_directory_symlink(outside.path(), dir.path() / "a");
    std::vector<std::string> seen;
    while (auto item = w->next()) {
        if (auto* e = std::get_if<WalkEntry>(&*item)) seen.push_back(fs::path(e->path).filename().string());
        else seen.push_back("error " + fs::path(std::get<WalkError>(*item).path).filename().string());
    }
    // The entry a still comes from the old listing, but outside's x.h does not follow it and no
    // "error a" appears: the refused folder is passed over silently. The name moved is absent
    // because the base was read before the rename.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b.txt", "linked"}));
}

TEST_F(GlobWalk, MarksLinksAndDanglingLinks) {
    fs::create_symlink("b.txt", dir.path() / "link.txt");
    fs::create_symlink("/nonexistent/target", dir.path() / "dangling");
    auto w = walk((dir.path() / "*").string());
    ASSERT_TRUE(w.has_value());
    std::map<std::string, WalkEntry> seen;
    while (auto item = w->next()) {
        // std::get throws when the item is a WalkError, so a folder that fails to list fails the
        // test.
        auto e = std::get<WalkEntry>(*item);
        seen[fs::path(e.path).filename().string()] = e;
    }
    EXPECT_TRUE(seen["link.txt"].is_symlink);
    EXPECT_EQ(seen["link.txt"].type, EntryType::Regular);
    EXPECT_EQ(seen["dangling"].type, EntryType::Missing);
    EXPECT_FALSE(seen["b.txt"].indirect);
    EXPECT_EQ(seen["a"].type, EntryType::Directory);
}

// Root reads every folder, so as root the walk runs in a child that drops to
// "nobody", over a tree in a folder that user can enter.
// Folders listed ahead on threads change nothing the walk yields, in any
// order, for any pattern, links and loops included; a walk dropped half way
// ends its threads.
TEST_F(GlobWalk, ReadingAheadOnThreadsYieldsTheSameWalk) {
    for (int d = 0; d < 12; ++d) {
        for (int e = 0; e < 4; ++e) {
            dir.write(fmt::format("t{:02}/m{}/deep/f{}.h", d, e, e), "");
            dir.write(fmt::format("t{:02}/m{}/g.c", d, e), "");
        }
    }
    fs::create_directory_symlink(dir.path() / "t03", dir.path() / "t05/m1/to-t03");
    // This link leads to its own ancestor and must not be entered, while to-t03 above leads to a
    // sibling tree and is, so t03's contents are yielded a second time under t05.
    fs::create_directory_symlink(dir.path() / "t07", dir.path() / "t07/m2/loop");
    auto skip = [](std::string_view name) { return name == "m3"; };
    for (const char* pattern : {"**/*", "**/*.h", "t0*/m?/*", "**/deep/*", "t1*/**/g.c", "**/", "t05/**/*.h"}) {
        for (bool with_skip : {false, true}) {
            WalkOptions one;
            WalkOptions ahead;
            ahead.threads = 4;
            // With the default of 16, a pattern that enters few folders could finish before the
            // threads start, and the comparison would prove nothing.
            ahead.solo_folders = 0;
            if (with_skip) one.skip = ahead.skip = skip;
            std::vector<std::string> one_errors, ahead_errors;
            const auto expected = run(dir.path(), pattern, one, &one_errors);
            EXPECT_EQ(run(dir.path(), pattern, ahead, &ahead_errors), expected) << pattern << " skip " << with_skip;
            EXPECT_EQ(ahead_errors, one_errors) << pattern;
            // Two empty walks would also compare equal, so each pattern has to match something.
            EXPECT_FALSE(expected.empty()) << pattern;
        }
    }
    for (int taken : {1, 20, 200}) {
        WalkOptions ahead;
        ahead.threads = 4;
        ahead.solo_folders = 2;
        auto w = walk(dir.path().string() + "/**/*", ahead);
        ASSERT_TRUE(w.has_value());
        for (int i = 0; i < taken && w->next(); ++i) {
        }
    }
}

TEST(GlobWalkPermissions, ReportsUnreadableFoldersAndGoesOn) {
    std::string base = "/tmp/orvik-glob-perm-XXXXXX";
    // mkdtemp writes the final name into `base`, so `root` can be set only afterwards. It also
    // creates the folder with mode 0700, which the chmod widens so that another user can enter.
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    fs::path root = base;
    ::chmod(root.c_str(), 0755);
    for (auto rel : {"a/x.h", "locked/secret.h", "z.h"}) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "";
    }
    ::chmod((root / "locked").c_str(), 0);
    // gtest results recorded in the forked child would be lost with it, so the child sends its
    // findings as text and the parent does the checking.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 3 marks a failed drop, 4 a short write.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        std::string out;
        for (unsigned threads : {0u, 4u}) {  // listed on the walk's thread, then ahead on others
            auto w = walk((root / "**/*.h").string(), WalkOptions{.threads = threads, .solo_folders = 0});
            while (auto item = w->next()) {
                if (auto* e = std::get_if<WalkEntry>(&*item)) out += "hit " + e->path.substr(root.string().size() + 1) + "\n";
                else out += "error " + std::get<WalkError>(*item).path.substr(root.string().size() + 1) + "\n";
            }
        }
        ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // read returns 0 only when no write end is left open, hence the parent closes its own first.
    // Reading before waitpid keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod((root / "locked").c_str(), 0755);
    // Mode 0 would stop a non-root owner from listing locked, so its mode is restored before
    // removal. Cleaning up ahead of the ASSERTs matters, since they return early.
    fs::remove_all(root);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The sequence appears twice, once per thread setting. The error stands where locked falls in
    // byte order, between a and z.h.
    EXPECT_EQ(got, "hit a/x.h\nerror locked\nhit z.h\nhit a/x.h\nerror locked\nhit z.h\n");
}

}  // namespace
}  // namespace orvik::glob
