// Tests for owned project folders: links refused at every level, atomic and exclusive writes, bounded reads.
#include "util/owned_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "util/syscalls.hpp"

namespace orvik::util {
namespace {

namespace fs = std::filesystem;

// Counts the direct children of a folder, hidden names included and without descending, so a
// leftover temp file shows up as one entry too many. A missing folder makes the iterator throw,
// which fails the test.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(OwnedDir, CreatesNestedFoldersAndWritesInside) {
    test::TempDir project;
    auto dir = open_owned_dir(project.path(), ".orvik/tasks", true);
    ASSERT_TRUE(dir) << dir.error();
    ASSERT_TRUE(write_file_atomically_at(dir->get(), "a.json", "{}"));
    EXPECT_EQ(test::read_file(project.path() / ".orvik/tasks/a.json"), "{}");
    // The second write goes to a name that already exists: an atomic write replaces it, unlike the
    // exclusive create tested below.
    ASSERT_TRUE(write_file_atomically_at(dir->get(), "a.json", "{\"x\":1}"));
    EXPECT_EQ(test::read_file(project.path() / ".orvik/tasks/a.json"), "{\"x\":1}");
    EXPECT_EQ(entries_in(project.path() / ".orvik/tasks"), 1u);  // no temp file left
}

// Each round puts a link at one level of the same path, then checks that the open fails, that its
// error names the link itself, and that the folder behind the link stays empty.
TEST(OwnedDir, RefusesALinkAtAnyLevel) {
    test::TempDir project, outside;
    for (const char* linked : {".orvik", ".orvik/tasks"}) {
        SCOPED_TRACE(linked);
        // Clears what the round before left. remove_all deletes a link and not what it points to,
        // so `outside` survives for the count below.
        fs::remove_all(project.path() / ".orvik");
        // For the deeper link the parent has to be a real folder, or the first level would be
        // refused and the second never reached.
        if (std::string_view(linked) == ".orvik/tasks") fs::create_directory(project.path() / ".orvik");
        fs::create_directory_symlink(outside.path(), project.path() / linked);
        auto dir = open_owned_dir(project.path(), ".orvik/tasks", true);
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error(), "refusing to use " + (project.path() / linked).string() + ": it is a symbolic link");
        // The open was asked to create folders, so an entry here would mean it had created
        // something through the link.
        EXPECT_EQ(entries_in(outside.path()), 0u);
        // The query goes one name deeper than the link, to a `sub` that exists nowhere: the answer
        // is the link met on the way, not the full path asked for.
        EXPECT_EQ(owned_dir_link(project.path(), ".orvik/tasks/sub"), project.path() / linked);
    }
    fs::remove_all(project.path() / ".orvik");
    EXPECT_EQ(owned_dir_link(project.path(), ".orvik/tasks"), std::nullopt) << "missing";
    fs::create_directories(project.path() / ".orvik/tasks");
    EXPECT_EQ(owned_dir_link(project.path(), ".orvik/tasks"), std::nullopt) << "plain folders";
}

// Only a `.orvik` this call creates gets the `.gitignore`; a repository's own is never touched.
TEST(OwnedDir, ACreatedOrvikFolderKeepsItselfOutOfGit) {
    // `existing` has three states: nullopt leaves `.orvik` out altogether, an empty text makes the
    // folder without a `.gitignore`, and other text is written as that file. `after` is the
    // content expected once the folder was opened, nullopt meaning no file at all.
    const struct {
        const char* name;
        std::optional<std::string> existing;  // the .gitignore of a `.orvik` already there
        std::optional<std::string> after;
    } cases[] = {
        {"created", std::nullopt, "*\n"},
        {"existing_without_one", "", std::nullopt},
        {"existing_with_its_own", "!memory/\n", "!memory/\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir project;
        const fs::path ignore = project.path() / ".orvik/.gitignore";
        // This tests whether the optional is set, not its text: an empty text still creates the
        // folder, and the line below then skips the file.
        if (c.existing) {
            fs::create_directory(project.path() / ".orvik");
            if (!c.existing->empty()) project.write(".orvik/.gitignore", *c.existing);
        }
        // `memory` is missing in each case, so this call always creates something; the
        // `.gitignore` must depend on whether `.orvik` itself was there before.
        ASSERT_TRUE(open_owned_dir(project.path(), ".orvik/memory", true, ".orvik"));
        if (c.after) {
            EXPECT_EQ(test::read_file(ignore), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(ignore));
        }
    }
}

TEST(OwnedDir, MissingFolderWithoutCreateFails) {
    test::TempDir project;
    auto dir = open_owned_dir(project.path(), ".orvik/memory", false);
    ASSERT_FALSE(dir);
    // Error 2 is ENOENT: the message must carry the system's reason and not just say that the open
    // failed.
    EXPECT_NE(dir.error().find("(os error 2)"), std::string::npos) << dir.error();
    // A failed open without the create flag must leave nothing behind, not even the first folder
    // of the path.
    EXPECT_FALSE(fs::exists(project.path() / ".orvik"));
}

// The result has two layers: the outer one fails on an error, the inner bool tells whether this
// call created the file. A name already taken is therefore a success holding false.
TEST(OwnedDir, ExclusiveCreateNeverReplaces) {
    test::TempDir project;
    auto dir = open_owned_dir(project.path(), ".orvik/tasks", true);
    ASSERT_TRUE(dir);
    auto first = create_file_exclusively_at(dir->get(), "t.json", "one");
    ASSERT_TRUE(first && *first);
    auto second = create_file_exclusively_at(dir->get(), "t.json", "two");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(test::read_file(project.path() / ".orvik/tasks/t.json"), "one");
    // Still one entry after the refused create: the losing attempt must not leave a file of its
    // own beside the winner's.
    EXPECT_EQ(entries_in(project.path() / ".orvik/tasks"), 1u);
}

// All reads use a limit of 10 bytes. `ok.txt` has 5, while `big.txt` has 11, the smallest size
// that must be refused.
TEST(OwnedDir, ReadsOnlyBoundedRegularFiles) {
    test::TempDir project;
    project.write(".orvik/ok.txt", "hello");
    project.write(".orvik/big.txt", std::string(11, 'x'));
    fs::create_symlink("/etc/passwd", project.path() / ".orvik/link.txt");
    // Nothing ever opens this FIFO for writing, so a blocking open of it would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((project.path() / ".orvik/fifo").c_str(), 0600), 0);
    auto dir = open_owned_dir(project.path(), ".orvik", false);
    ASSERT_TRUE(dir);
    auto ok = read_regular_file_at(dir->get(), "ok.txt", 10);
    // The outer layer is the error, the inner one tells whether the file exists. That is why the
    // missing file below passes the first check and is empty in the second.
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, "hello");
    auto missing = read_regular_file_at(dir->get(), "none.txt", 10);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"big.txt", "refusing to read big.txt: larger than 10 bytes"},
        {"link.txt", "refusing to read link.txt: it is a symbolic link"},
        {"fifo", "refusing to read fifo: not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = read_regular_file_at(dir->get(), c.name, 10);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(OwnedDir, ListsEntryNamesAndCanListAgain) {
    test::TempDir project;
    project.write(".orvik/a.json", "1");
    project.write(".orvik/sub/b.json", "2");
    auto dir = open_owned_dir(project.path(), ".orvik", false);
    ASSERT_TRUE(dir);
    // Both rounds use the same descriptor. A folder's read position belongs to the open
    // descriptor, so a listing that left it at the end would make the second round come back
    // empty.
    for (int round = 0; round < 2; ++round) {
        auto names = list_dir_at(dir->get());
        ASSERT_TRUE(names) << names.error();
        // The file system gives entries in no set order, so they are sorted before comparing. Only
        // `sub` is expected and not the file in it: the listing does not descend.
        std::sort(names->begin(), names->end());
        EXPECT_EQ(*names, (std::vector<std::string>{"a.json", "sub"}));
    }
}

// Listing by path follows a link to the folder, where open_owned_dir refuses one. Errors come back
// as plain errno values.
TEST(OwnedDir, ListsAFolderByPathThroughALink) {
    test::TempDir project;
    project.write("real/a.md", "1");
    fs::create_directory(project.path() / "real/sub");
    fs::create_symlink(project.path() / "real", project.path() / "link");
    auto entries = read_dir_entries(project.path() / "link");
    ASSERT_TRUE(entries);
    // Sorting by name fixes the positions checked below: `a.md` first, `sub` second.
    std::ranges::sort(*entries, {}, &DirEntry::name);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "a.md");
    EXPECT_EQ((*entries)[0].kind, EntryKind::Regular);
    EXPECT_EQ((*entries)[1].kind, EntryKind::Directory);

    EXPECT_EQ(read_dir_entries(project.path() / "real/a.md").error(), ENOTDIR);
    EXPECT_EQ(read_dir_entries(project.path() / "missing").error(), ENOENT);
    // Set up last, so that the injected failure hits the open of this one listing and none of
    // those above.
    util::sys::FailNext fail(util::sys::Call::Open, EMFILE);
    EXPECT_EQ(read_dir_entries(project.path() / "real").error(), EMFILE);
}

// The records come in buffer-sized chunks: a folder larger than one is listed whole,
// an interrupted read is tried again, a failed one is the listing's error.
TEST(OwnedDir, ListsAFolderLargerThanOneReadOfRecords) {
    test::TempDir project;
    // Each name has 32 characters, so 1500 of them make 48,000 bytes of name text before any
    // record overhead.
    constexpr int kNames = 1500;
    for (int i = 0; i < kNames; ++i) project.write(fmt::format("big/entry-with-a-long-name-{:04}.json", i), "");
    for (const int error : {0, EINTR, EIO}) {
        // Declared inside the loop, so a round's injected failure ends with that round; it stays
        // empty for error 0, the undisturbed listing.
        std::optional<util::sys::FailNext> fail;
        if (error != 0) fail.emplace(util::sys::Call::Dirents, error);
        auto entries = read_dir_entries(project.path() / "big");
        if (error == EIO) {
            EXPECT_EQ(entries.error(), EIO);
            continue;
        }
        ASSERT_TRUE(entries) << error;
        std::set<std::string> names;
        for (const auto& entry : *entries) names.insert(entry.name);
        EXPECT_EQ(names.size(), std::size_t(kNames)) << error;
        // The set above shows that no name was lost; the plain count shows that none came twice. A
        // retry after EINTR could go wrong either way.
        EXPECT_EQ(entries->size(), std::size_t(kNames)) << error;
    }
}

}  // namespace
}  // namespace orvik::util
