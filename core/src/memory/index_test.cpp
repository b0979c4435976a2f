// The memory index on real folders: loading, saving and moving, merging, use counts, archiving, MEMORY.md.
#include "memory/index.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "memory/entry_file.hpp"
#include "support/temp_dir.hpp"
#include "util/syscalls.hpp"

namespace orvik::memory {
namespace {

namespace fs = std::filesystem;

// Only name, category and description vary by argument. The body follows from the name and both
// timestamps are fixed, so a test can call this again with the same arguments and compare whole
// files.
MemoryEntry entry(std::string name, MemoryCategory category = MemoryCategory::Fact, std::string description = "d") {
    MemoryEntry e;
    e.name = std::move(name);
    e.description = std::move(description);
    e.category = category;
    e.created = e.updated = "2026-12-15";
    e.body = "body of " + e.name;
    return e;
}

// Dereferences the rendered result unchecked, so it may only be given entries that render without
// an error.
std::string file_text(const MemoryEntry& e) { return *render_memory_file(e); }

// The memory root lies two folders below the temp directory, which leaves room beside it for link
// targets and files that the index must not touch. Each call of load() builds a new index from
// disk, so a second load in a test shows what was really persisted rather than what the first
// index holds in memory.
class MemoryIndexTest : public ::testing::Test {
protected:
    MemoryRoot root() const { return {dir.path(), ".orvik/memory"}; }
    fs::path at(const fs::path& relative) const { return root().path() / relative; }
    // Writes straight to disk without going through an index. An index loaded earlier knows
    // nothing of such a file.
    void put(const fs::path& relative, std::string_view text) const { dir.write(root().relative / relative, text); }
    std::string index_file() const { return test::read_file(at("MEMORY.md")); }
    MemoryIndex load() const { return MemoryIndex::load(root()); }

    test::TempDir dir{"orvik-memory"};
};

TEST_F(MemoryIndexTest, LoadTakesNameAndCategoryFromTheFrontMatter) {
    // Folder and file name both disagree with the front matter here: facts/foo.md holds a command
    // named Bar.
    auto bar = entry("Bar", MemoryCategory::Command);
    put("facts/foo.md", file_text(bar));
    auto index = load();
    ASSERT_TRUE(index.find("Bar"));
    EXPECT_EQ(index.find("Bar")->category, MemoryCategory::Command);
    EXPECT_FALSE(fs::exists(at("MEMORY.md")));  // loading writes nothing

    // Saving the entry unchanged is enough to move it. The target path comes from category and
    // lower-cased name, and the file it was loaded from is removed because it differs from that
    // path.
    ASSERT_TRUE(index.save(*index.get("Bar")));
    EXPECT_TRUE(fs::exists(at("commands/bar.md")));
    EXPECT_FALSE(fs::exists(at("facts/foo.md")));
    EXPECT_EQ(index_file(), "- [Bar](commands/bar.md) \u2014 d");
}

// Each file but good.md is unfit in its own way: an upper-case extension, a folder ending in .md,
// broken YAML, absent fields, a byte that is not UTF-8, a folder that is no category, and a
// symbolic link. One bad file must not stop the others from loading.
TEST_F(MemoryIndexTest, LoadSkipsWhatIsNotAReadableEntry) {
    put("facts/good.md", file_text(entry("good")));
    put("facts/upper.MD", file_text(entry("upper")));
    // Creates a directory named sub.md. Neither the directory nor the valid entry inside it may be
    // loaded, so matching on the extension alone is not enough.
    put("facts/sub.md/inner.md", file_text(entry("inner")));
    put("facts/bad.md", "---\nname: [unclosed\n---\n");
    put("facts/missing.md", "---\nname: missing\n---\n");
    put("facts/binary.md", "---\nname: \xff\n---\n");
    put("notes/elsewhere.md", file_text(entry("elsewhere")));
    dir.write("outside.md", file_text(entry("linked")));
    fs::create_symlink(dir.path() / "outside.md", at("facts/linked.md"));
    auto index = load();
    ASSERT_EQ(index.entries().size(), 1u);
    EXPECT_TRUE(index.find("good"));
    // Skipping leaves the file on disk, so hand-written text with a syntax error is not lost.
    EXPECT_TRUE(fs::exists(at("facts/bad.md")));
}

// Sorted by whole path, scripts/a.md would come last and win. That facts/b.md wins shows that
// loading does not follow plain path order. The losing file stays on disk though the index no
// longer points to it.
TEST_F(MemoryIndexTest, LaterFileOfTheSameNameWins) {
    auto first = entry("same", MemoryCategory::Script, "from scripts");
    auto second = entry("same", MemoryCategory::Fact, "from facts");
    put("scripts/a.md", file_text(first));
    put("facts/b.md", file_text(second));
    auto index = load();
    EXPECT_EQ(index.find("same")->description, "from facts");
    EXPECT_EQ(index.location("same")->text(), "facts/b.md");
    EXPECT_TRUE(fs::exists(at("scripts/a.md")));
}

TEST_F(MemoryIndexTest, IndexFileListsEveryEntryInByteOrder) {
    auto index = load();
    ASSERT_TRUE(index.write_index_file());
    // With no entries the index file is still created, with no text in it.
    EXPECT_EQ(index_file(), "");
    ASSERT_TRUE(index.save(entry("apple", MemoryCategory::Fact, "fruit")));
    auto zebra = entry("Zebra", MemoryCategory::Workflow, "animal");
    zebra.status = MemoryStatus::Deprecated;
    ASSERT_TRUE(index.save(zebra));
    // Upper-case Z (0x5A) sorts before lower-case a (0x61) in byte order, whatever the locale.
    // Lines are joined by a newline with none after the last, and a deprecated entry is still
    // listed.
    EXPECT_EQ(index_file(), "- [Zebra](workflows/zebra.md) \u2014 animal\n- [apple](facts/apple.md) \u2014 fruit");
    EXPECT_EQ(test::read_file(at("facts/apple.md")), file_text(entry("apple", MemoryCategory::Fact, "fruit")));
}

TEST_F(MemoryIndexTest, CategoryChangeMovesTheFile) {
    auto index = load();
    auto e = entry("note");
    ASSERT_TRUE(index.save(e));
    e.category = MemoryCategory::Pattern;
    ASSERT_TRUE(index.save(e));
    EXPECT_FALSE(fs::exists(at("facts/note.md")));
    EXPECT_TRUE(fs::exists(at("patterns/note.md")));
    // A fresh load finds the entry in the new folder, so the move does not exist only in memory.
    EXPECT_EQ(load().location("note")->text(), "patterns/note.md");
}

TEST_F(MemoryIndexTest, FailedMoveKeepsTheOldFile) {
    auto index = load();
    auto e = entry("note");
    ASSERT_TRUE(index.save(e));
    fs::create_directories(dir.path() / "elsewhere");
    // The category folder for commands is now a link leading out of the memory root. Following it
    // would write the entry into elsewhere.
    fs::create_directory_symlink(dir.path() / "elsewhere", at("commands"));
    e.category = MemoryCategory::Command;
    auto saved = index.save(e);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("it is a symbolic link"), std::string::npos) << saved.error();
    EXPECT_EQ(test::read_file(at("facts/note.md")), file_text(entry("note")));
    // The index in memory must also keep the old category, or it would disagree with the file that
    // is still in facts.
    EXPECT_EQ(index.find("note")->category, MemoryCategory::Fact);
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(MemoryIndexTest, SaveNeverReplacesAnotherEntrysFile) {
    auto index = load();
    // Both names give the file name build-steps.md, since letters are lower-cased and the space
    // becomes a hyphen. Names are compared exactly, so these are two entries competing for one
    // path, and the first one keeps it.
    ASSERT_TRUE(index.save(entry("Build Steps")));
    auto clash = index.save(entry("build-steps"));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "memory 'build-steps' cannot be saved: facts/build-steps.md already holds memory 'Build Steps'");
    EXPECT_EQ(test::read_file(at("facts/build-steps.md")), file_text(entry("Build Steps")));
    EXPECT_FALSE(index.find("build-steps"));

    // Loading skips this file, so the index has no entry that claims the path. Save must therefore
    // look at the disk as well, or it would overwrite the notes.
    put("facts/broken.md", "---\nname: [broken\n---\nhand-written notes");
    auto reloaded = load();
    auto onto_skipped = reloaded.save(entry("broken"));
    ASSERT_FALSE(onto_skipped);
    EXPECT_EQ(onto_skipped.error(),
              "memory 'broken' cannot be saved: facts/broken.md already exists and is not a readable memory entry");
    EXPECT_EQ(test::read_file(at("facts/broken.md")), "---\nname: [broken\n---\nhand-written notes");
}

TEST_F(MemoryIndexTest, WritesReplaceFilesAtomically) {
    auto index = load();
    ASSERT_TRUE(index.save(entry("note")));
    // A hard link keeps the old inode: a file rewritten in place would change it too.
    fs::create_hard_link(at("facts/note.md"), dir.path() / "entry-link");
    fs::create_hard_link(at("MEMORY.md"), dir.path() / "index-link");
    auto changed = entry("note", MemoryCategory::Fact, "changed");
    ASSERT_TRUE(index.save(changed));
    // The link still shows the old text because the save put a new file under the name instead of
    // writing into the old one. A reader therefore sees either the old or the new text in full,
    // not a half-written file.
    EXPECT_EQ(test::read_file(dir.path() / "entry-link"), file_text(entry("note")));
    EXPECT_EQ(test::read_file(at("facts/note.md")), file_text(changed));
    EXPECT_EQ(test::read_file(dir.path() / "index-link"), "- [note](facts/note.md) \u2014 d");
    for (const auto& item : fs::directory_iterator(at("facts"))) {
        EXPECT_EQ(item.path().filename(), "note.md");  // no temp files left
    }
}

TEST_F(MemoryIndexTest, NeverWritesThroughALinkedRoot) {
    fs::create_directories(dir.path() / "target");
    // The link is a parent of the memory root, not the root itself, so checking just the last path
    // component would miss it. Loading then yields no entries, while saving reports an error.
    fs::create_directory_symlink(dir.path() / "target", dir.path() / ".orvik");
    auto index = load();
    EXPECT_TRUE(index.entries().empty());
    auto saved = index.save(entry("note"));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("it is a symbolic link"), std::string::npos) << saved.error();
    EXPECT_TRUE(fs::is_empty(dir.path() / "target"));
}

TEST_F(MemoryIndexTest, UpsertMergesBySameNameOrDescription) {
    auto index = load();
    auto old = entry("original", MemoryCategory::Fact, "Deploy Steps");
    old.tags = {"Windows", "cli"};
    old.times_used = 3;
    old.confidence = "high";
    old.source_session = "s1";
    old.body = "old\n";
    ASSERT_TRUE(index.save(old));

    // The names differ, so the match rests on the description alone: "deploy steps" equals "Deploy
    // Steps" when ASCII case is ignored. The stored name survives, and the incoming one is
    // dropped.
    auto incoming = entry("renamed", MemoryCategory::Workflow, "deploy steps");
    // Tags are compared without ASCII case and the first spelling stays: "windows" is already
    // there as "Windows", "build" is added, and "BUILD" then repeats it.
    incoming.tags = {"windows", "build", "BUILD"};
    incoming.updated = "1765000000";
    incoming.status = MemoryStatus::NeedsFix;
    incoming.body = "  more  ";
    auto outcome = index.upsert(incoming);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->merged);
    EXPECT_EQ(outcome->name, "original");
    EXPECT_FALSE(index.find("renamed"));
    const auto& merged = *index.find("original");
    EXPECT_EQ(merged.description, "deploy steps");
    EXPECT_EQ(merged.category, MemoryCategory::Workflow);
    EXPECT_EQ(merged.tags, (std::vector<std::string>{"Windows", "cli", "build"}));
    EXPECT_EQ(merged.created, "2026-12-15");
    EXPECT_EQ(merged.updated, "1765000000");
    EXPECT_EQ(merged.status, MemoryStatus::NeedsFix);
    // The incoming entry does not set a use count, confidence or session, so these checks show
    // that a merge does not wipe what was stored.
    EXPECT_EQ(merged.times_used, 3u);
    EXPECT_EQ(merged.confidence, "high");
    EXPECT_EQ(merged.source_session, "s1");
    EXPECT_EQ(merged.body, "old\n\n---\n\nmore  ");
    EXPECT_TRUE(fs::exists(at("workflows/original.md")));
    EXPECT_FALSE(fs::exists(at("facts/original.md")));

    // Only ASCII letters fold: a non-ASCII case difference is a new entry.
    ASSERT_TRUE(index.save(entry("umlaut", MemoryCategory::Fact, "\xC3\x9C" "ber")));
    // The two descriptions differ only in the case of their first letter, which takes two bytes in
    // UTF-8. The literal is split because a hex escape takes in every hex digit that follows, and
    // the b and e of the next letters would count as such.
    auto other = index.upsert(entry("other", MemoryCategory::Fact, "\xC3\xBC" "ber"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->merged);
    EXPECT_EQ(other->name, "other");
}

// A blank incoming body changes nothing, and text the target already contains is not added again.
// A blank target is replaced by the incoming body with its spaces kept. Otherwise the two are
// joined by a rule with one blank line on each side, even when the target already ends in a
// newline.
TEST(MergeBody, Rules) {
    const struct {
        std::string target, incoming, merged;
    } cases[] = {
        {"old", "", "old"},
        {"old", "  \n ", "old"},
        {"one two three", " two ", "one two three"},
        {"", "  new  ", "  new  "},
        {" \n", "new", "new"},
        {"old\n", "  more  ", "old\n\n---\n\nmore  "},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_body(c.target, c.incoming), c.merged) << c.target << "|" << c.incoming;
}

TEST_F(MemoryIndexTest, RecordUseCountsAndSaturates) {
    auto index = load();
    auto e = entry("used");
    // One more use would wrap an unsigned 32-bit count to 0 and make the most used entry look
    // unused.
    e.times_used = UINT32_MAX;
    ASSERT_TRUE(index.save(e));
    ASSERT_TRUE(index.record_use("used"));
    EXPECT_EQ(index.find("used")->times_used, UINT32_MAX);
    // The timestamp moves on even when the count cannot, and the next check shows that it reaches
    // the file too.
    EXPECT_NE(index.find("used")->updated, "2026-12-15");
    EXPECT_EQ(load().find("used")->updated, index.find("used")->updated);
}

// An unknown name counts as success, so callers need no lookup first. Nothing is written either:
// no index file and no archive folder appear.
TEST_F(MemoryIndexTest, UnknownNamesChangeNothing) {
    auto index = load();
    EXPECT_TRUE(index.record_use("none"));
    EXPECT_TRUE(index.set_status("none", MemoryStatus::Deprecated));
    EXPECT_TRUE(index.archive("none"));
    EXPECT_FALSE(fs::exists(at("MEMORY.md")));
    EXPECT_FALSE(fs::exists(at("_archived")));
}

TEST_F(MemoryIndexTest, ArchiveMovesTheFileAndKeepsEarlierArchives) {
    auto index = load();
    ASSERT_TRUE(index.save(entry("old", MemoryCategory::Fact, "first")));
    ASSERT_TRUE(index.save(entry("keep")));
    ASSERT_TRUE(index.archive("old"));
    EXPECT_FALSE(index.find("old"));
    EXPECT_FALSE(fs::exists(at("facts/old.md")));
    // The archive is flat: the category folder is dropped, and the file text stays the same byte
    // for byte.
    EXPECT_EQ(test::read_file(at("_archived/old.md")), file_text(entry("old", MemoryCategory::Fact, "first")));
    EXPECT_EQ(index_file(), "- [keep](facts/keep.md) \u2014 d");

    // The name is free again after archiving. The second archive finds old.md taken and moves on
    // to old-1.md, so the earlier copy survives.
    ASSERT_TRUE(index.save(entry("old", MemoryCategory::Fact, "second")));
    ASSERT_TRUE(index.archive("old"));
    EXPECT_EQ(test::read_file(at("_archived/old.md")), file_text(entry("old", MemoryCategory::Fact, "first")));
    EXPECT_EQ(test::read_file(at("_archived/old-1.md")), file_text(entry("old", MemoryCategory::Fact, "second")));
    EXPECT_FALSE(load().find("old"));
}

TEST_F(MemoryIndexTest, FailedArchiveKeepsTheEntryIndexed) {
    auto index = load();
    ASSERT_TRUE(index.save(entry("old")));
    // A regular file now occupies the archive's path, so the folder cannot be created and the move
    // has nowhere to go.
    put("_archived", "a file where the folder should be");
    auto archived = index.archive("old");
    ASSERT_FALSE(archived);
    EXPECT_TRUE(index.find("old"));
    EXPECT_TRUE(fs::exists(at("facts/old.md")));
    EXPECT_EQ(index_file(), "- [old](facts/old.md) \u2014 d");
}

// A move into the archive that fails at any step leaves the file where it
// was, with no copy in the archive; where the file system has no
// RENAME_NOREPLACE, link and unlink still never replace an archived file.
TEST_F(MemoryIndexTest, ArchiveMoveFailuresLoseNothing) {
    namespace sys = util::sys;
    // One injected failure: the next calls of this kind, as many as times says, fail with this
    // errno value.
    struct Step {
        sys::Call call;
        int error;
        int times;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* error;  // empty: the move succeeds
    };
    // EINVAL is what Linux returns when a file system does not support the rename flag, and the
    // code then turns to link and unlink. Two rename failures are needed to get past old.md, which
    // is taken, and on to old-1.md. Unlink fails just once, so the later unlink that takes the new
    // link back can succeed.
    const Case cases[] = {
        {"rename fails", {{sys::Call::Rename, EIO, 1}}, "archiving facts/old.md: Input/output error (os error 5)"},
        {"no noreplace, link fails", {{sys::Call::Rename, EINVAL, 1}, {sys::Call::Link, EPERM, 1}},
         "archiving facts/old.md: Operation not permitted (os error 1)"},
        {"no noreplace, unlink fails", {{sys::Call::Rename, EINVAL, 2}, {sys::Call::Unlink, EROFS, 1}},
         "archiving facts/old.md: Read-only file system (os error 30)"},
        {"no noreplace", {{sys::Call::Rename, EINVAL, 2}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a memory folder. The first archive below then occupies old.md,
        // so each case also meets a name collision.
        fs::remove_all(root().path());
        auto index = load();
        ASSERT_TRUE(index.save(entry("old", MemoryCategory::Fact, "earlier")));
        ASSERT_TRUE(index.archive("old"));
        ASSERT_TRUE(index.save(entry("old")));

        // Armed only after the setup, so the saves and the first archive run undisturbed, and
        // dropped before the checks. The pointers keep each object at one address while the vector
        // grows.
        std::vector<std::unique_ptr<sys::FailNext>> armed;
        for (const auto& step : c.steps) armed.push_back(std::make_unique<sys::FailNext>(step.call, step.error, step.times));
        auto archived = index.archive("old");
        armed.clear();

        EXPECT_EQ(test::read_file(at("_archived/old.md")), file_text(entry("old", MemoryCategory::Fact, "earlier")));
        if (*c.error) {
            ASSERT_FALSE(archived);
            EXPECT_EQ(archived.error(), c.error);
            EXPECT_EQ(test::read_file(at("facts/old.md")), file_text(entry("old")));
            // When unlink fails, the link at old-1.md already exists. It has to be removed again,
            // or the entry would be both active and archived.
            EXPECT_FALSE(fs::exists(at("_archived/old-1.md")));
            EXPECT_TRUE(index.find("old"));
        } else {
            ASSERT_TRUE(archived) << archived.error();
            EXPECT_FALSE(fs::exists(at("facts/old.md")));
            EXPECT_EQ(test::read_file(at("_archived/old-1.md")), file_text(entry("old")));
            EXPECT_FALSE(index.find("old"));
        }
    }
}

// The new file is in place before the old one goes: a failed removal is
// reported, and the entry is found at its new place.
TEST_F(MemoryIndexTest, FailedRemovalOfTheOldFileIsReported) {
    auto index = load();
    auto e = entry("note");
    ASSERT_TRUE(index.save(e));
    e.category = MemoryCategory::Pattern;
    // Armed after the first save, so it hits the removal of facts/note.md in the second one.
    util::sys::FailNext fail(util::sys::Call::Unlink, EACCES);
    auto saved = index.save(e);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "removing facts/note.md: Permission denied (os error 13)");
    EXPECT_EQ(test::read_file(at("patterns/note.md")), file_text(e));
    // A failed save does not always mean that nothing changed: here the index already points to
    // the new file, unlike when the new file could not be written.
    EXPECT_EQ(index.location("note")->text(), "patterns/note.md");
    EXPECT_EQ(index_file(), "- [note](patterns/note.md) \u2014 d");
}

TEST_F(MemoryIndexTest, EmptyNameGivesABareExtension) {
    auto index = load();
    ASSERT_TRUE(index.save(entry("")));
    // std::filesystem sees .md as a stem without an extension, so a loader that asked extension()
    // would skip this file.
    EXPECT_TRUE(fs::exists(at("facts/.md")));
    EXPECT_TRUE(load().find(""));
}

}  // namespace
}  // namespace orvik::memory
