// Tests for atomic file replacement: content, permission bits, failures that leave the old file.
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/syscalls.hpp"
#include "support/temp_dir.hpp"
#include "util/owned_dir.hpp"
#include "util/process_start.hpp"
#include "util/unique_fd.hpp"

namespace orvik::util {
namespace {

namespace fs = std::filesystem;

// The mask 07777 drops the file type bits that st_mode also carries, so a regular file of mode
// 0640 compares equal to 0640. When stat fails the expectation is recorded and the zeroed struct
// makes the result 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Counts direct children only, but hidden names too, so a leftover temp file, whose name begins
// with a dot, raises the count. A folder counts as one however much it holds.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, CreatesNewFileWithRequestedMode) {
    test::TempDir dir;
    auto path = dir.path() / "secret.toml";
    ASSERT_TRUE(write_file_atomically(path, "key = 1\n", {.new_file_mode = 0600}));
    EXPECT_EQ(test::read_file(path), "key = 1\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "no temp file left behind";
}

TEST(AtomicFile, ReplacementKeepsOrResetsTheOldMode) {
    struct Case {
        bool keep;
        unsigned expected;
    } cases[] = {{true, 0640}, {false, 0600}};
    for (const auto& c : cases) {
        test::TempDir dir;
        auto path = dir.write("f", "old");
        // The old mode 0640 differs from new_file_mode 0600, so the result shows which of the two
        // was used: 0640 with keep, 0600 without.
        fs::permissions(path, fs::perms(0640));
        ASSERT_TRUE(write_file_atomically(path, "new", {.new_file_mode = 0600, .keep_existing_mode = c.keep}));
        EXPECT_EQ(test::read_file(path), "new");
        EXPECT_EQ(mode_of(path), c.expected) << "keep=" << c.keep;
    }
}

TEST(AtomicFile, EmptyContentAndLargeContent) {
    test::TempDir dir;
    auto path = dir.path() / "f";
    ASSERT_TRUE(write_file_atomically(path, ""));
    EXPECT_EQ(test::read_file(path), "");
    // 3 MiB and 7 bytes is 3145735 bytes, an odd size that fills no whole number of blocks, so a
    // lost tail would show. This write also replaces the empty file left by the first one.
    std::string big(3 * 1024 * 1024 + 7, 'x');
    ASSERT_TRUE(write_file_atomically(path, big));
    EXPECT_EQ(test::read_file(path), big);
}

TEST(AtomicFile, MissingFolderFailsWithContext) {
    test::TempDir dir;
    // The parent folder `no` does not exist and is not created for the caller. The error names
    // that folder, not the target, because the temp file is made next to the target.
    auto result = write_file_atomically(dir.path() / "no" / "f", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "creating temp file in " + (dir.path() / "no").string() +
                                  ": No such file or directory (os error 2)");
}

TEST(AtomicFile, TargetThatIsADirectoryStaysAndNoTempRemains) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "d");
    // The inner file gives the folder content of its own, so the test can tell an untouched folder
    // from one that was removed and made again.
    dir.write("d/inner", "keep");
    auto result = write_file_atomically(dir.path() / "d", "x");
    ASSERT_FALSE(result);
    // Only the step and the path are compared; the system's reason after them is left open and
    // printed if the prefix differs.
    EXPECT_TRUE(result.error().starts_with("replacing " + (dir.path() / "d").string() + ": ")) << result.error();
    EXPECT_EQ(test::read_file(dir.path() / "d" / "inner"), "keep");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, ReplacesASymlinkRatherThanWritingThroughIt) {
    test::TempDir dir;
    auto target = dir.write("elsewhere", "untouched");
    // The link points to a file with known text, so a write that followed it would change
    // `elsewhere`. Renaming over the name replaces the link itself.
    fs::create_symlink(target, dir.path() / "link");
    ASSERT_TRUE(write_file_atomically(dir.path() / "link", "new"));
    EXPECT_EQ(test::read_file(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(test::read_file(dir.path() / "link"), "new");
}

// Every step of the write can fail; each failure names the step, leaves the old
// content in place and removes the temp file.
TEST(AtomicFile, AFailedStepKeepsTheOldFileAndRemovesTheTemp) {
    namespace sys = util::sys;
    struct Case {
        sys::Call call;
        int error;
        const char* message;
    } cases[] = {
        {sys::Call::Open, EMFILE, "creating a temp file for f: Too many open files (os error 24)"},
        {sys::Call::Fchmod, EPERM, "setting mode of f: Operation not permitted (os error 1)"},
        {sys::Call::Write, ENOSPC, "writing f: No space left on device (os error 28)"},
        {sys::Call::Fsync, EIO, "syncing f: Input/output error (os error 5)"},
        {sys::Call::Close, EIO, "closing f: Input/output error (os error 5)"},
        {sys::Call::Rename, EXDEV, "replacing f: Invalid cross-device link (os error 18)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        test::TempDir dir;
        auto path = dir.write("f", "old");
        fs::permissions(path, fs::perms(0640));
        // Opened with a direct call before the failure is set up, so the Open case hits the
        // creation of the temp file and not this folder.
        util::UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir_fd);
        // A default std::expected<void, ...> holds success, so the ASSERT_FALSE below passes only
        // if the call stored an error. It is declared here to outlive the block that limits the
        // injected failure to the one call.
        std::expected<void, AtomicWriteFailure> result;
        {
            sys::FailNext fail(c.call, c.error);
            result = replace_file_atomically_at(dir_fd.get(), "f", "new", AtomicWriteOptions{});
        }
        ASSERT_FALSE(result);
        // The name is given relative to dir_fd, so the messages speak of plain `f` and can be
        // compared whole, without the temp folder's path.
        EXPECT_EQ(result.error().message("f"), c.message);
        EXPECT_EQ(result.error().os_error, c.error);
        EXPECT_EQ(test::read_file(path), "old");
        EXPECT_EQ(mode_of(path), 0640u);
        EXPECT_EQ(entries_in(dir.path()), 1u) << "the temp file is removed";
    }
}

TEST(AtomicFile, ShortWritesAndInterruptionsStillWriteEverything) {
    namespace sys = util::sys;
    test::TempDir dir;
    auto path = dir.path() / "f";
    // With 10000 equal bytes, a piece lost or written twice when the loop resumes shows up as a
    // wrong length.
    const std::string content(10000, 'z');
    sys::ShortWrites short_writes(7, 3);
    // Both injections stay in force during the same write, so the loop has to get through EINTR
    // and partial counts together.
    sys::FailNext interrupted(sys::Call::Write, EINTR, 2);
    ASSERT_TRUE(write_file_atomically(path, content));
    EXPECT_EQ(test::read_file(path), content);
}

TEST(AtomicFile, ExclusiveCreateThatFailsLeavesNoName) {
    namespace sys = util::sys;
    test::TempDir dir;
    util::UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_fd);
    // The failure comes at the link step, which gives the finished file its real name. By then a
    // temp file exists, so the count of 0 below proves both that `t.json` never appeared and that
    // the temp file was cleaned up.
    sys::FailNext fail(sys::Call::Link, EMLINK);
    auto created = create_file_exclusively_at(dir_fd.get(), "t.json", "one");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "creating t.json: Too many links (os error 31)");
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(AtomicFile, TempNamesAreShortAndRecognisedWhateverTheTarget) {
    namespace sys = util::sys;
    test::TempDir dir;
    util::UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_fd);
    // 255 bytes is the longest file name usual Linux file systems accept. A temp name built by
    // adding to the target's name would be too long to create, so success here shows that its
    // length does not depend on the target.
    const std::string name(255, 'n');
    ASSERT_TRUE(write_file_atomically(dir.path() / name, "one"));
    {
        // A writer that dies before removing its temp name leaves it behind.
        sys::FailNext fail(sys::Call::Unlink, EIO);
        // The unlink of the temp name fails, yet the create still reports success, since the
        // target has its name by then. What stays behind is the specimen examined below; 254
        // letters keep this target apart from the 255 letter one.
        ASSERT_TRUE(create_file_exclusively_at(dir_fd.get(), std::string(254, 'm'), "two"));
    }
    std::vector<std::string> temps;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        auto n = e.path().filename().string();
        if (n != name && n != std::string(254, 'm')) temps.push_back(n);
    }
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_LT(temps[0].size(), 64u) << temps[0];
    // The process id and start time in the name are what the sweep later uses to decide whether
    // the writer still runs.
    EXPECT_TRUE(temps[0].starts_with(fmt::format(".orvik-tmp-{}-{}-", ::getpid(), process_start_time(::getpid()).value())))
        << temps[0];
    EXPECT_TRUE(is_atomic_temp_name(temps[0])) << temps[0];
}

TEST(AtomicFile, RecognisesTempNamesOfThisAndEarlierVersions) {
    // Two forms count: `.orvik-tmp-` with two numbers and a hex part, and a dot, a target name,
    // `.tmp-` and two numbers. The second needs a name in the middle, so `.tmp-1-2` is refused,
    // and digits to the very end, so `.x.tmp-1-2b` is too.
    struct Case {
        const char* name;
        bool temp;
    } cases[] = {
        {".orvik-tmp-123-4-0a1b2c3d", true}, {".MEMORY.md.tmp-4242-7", true}, {".task_1.json.tmp-1-0", true},
        {".a.tmp-1-2.tmp-3-4", true},        {"MEMORY.md", false},            {".orvik-tmp-", false},
        {".orvik-tmp-notes", false},         {".tmp-1-2", false},             {".x.tmp-1-", false},
        {".x.tmp-1-2b", false},              {"x.tmp-1-2", false},            {".lock", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_atomic_temp_name(c.name), c.temp) << c.name;
}

// A temp name of the current form for the writer `pid` started at `start`.
std::string temp_of(int pid, std::uint64_t start) { return fmt::format(".orvik-tmp-{}-{}-0123456789abcdef", pid, start); }

// Only what a writer that no longer runs left is removed: its id and start
// time name it, so a live writer's file stays and a reused id does not fool
// the sweep. Other names, links and other users' files are never touched.
TEST(AtomicFile, RemovesOnlyTempFilesOfWritersThatNoLongerRun) {
    test::TempDir dir;
    const int self = int(::getpid());
    const std::uint64_t started = process_start_time(self).value();
    // Each name differs from a removable one in a single respect where it stays: 8 hex digits
    // instead of 16, or a last letter `g` that is not hex. The id 0x7ffffff0 lies far above the
    // largest process id Linux hands out, so no process can have it.
    struct Entry {
        std::string path;
        bool stays;
    } entries[] = {
        {temp_of(self, started + 1), false},  // this id, another process's start: that one ended
        {"sub/" + temp_of(self, started + 2), false},
        {temp_of(self, started), true},  // a live writer's: this process
        {temp_of(0x7ffffff0, 5), false},
        {"sub/deeper/" + temp_of(self, started + 1), true},  // one level of folders only
        {".orvik-tmp-1-2-0a1b2c3d", true},                  // not the current form
        {".MEMORY.md.tmp-4242-7", true},
        {"notes.md", true},
        {".orvik-tmp-1-2-0123456789abcdeg", true},
    };
    for (const auto& e : entries) dir.write(e.path, "x");
    const std::string foreign = temp_of(self, started + 3);
    dir.write(foreign, "x");
    // Changing the owner needs privilege. Without it the file still belongs to this user and its
    // name marks it as removable, so the check on it below is made only if chown worked.
    const bool can_chown = ::chown((dir.path() / foreign).c_str(), 65534, 65534) == 0;
    // The name alone would qualify for removal, since no process with this id started at that
    // time; being a link is what keeps it.
    fs::create_symlink(dir.path() / "notes.md", dir.path() / temp_of(self, started + 4));
    sweep_temp_files_once(dir.path(), true);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(dir.path() / e.path), e.stays) << e.path;
    if (can_chown) {
        EXPECT_TRUE(fs::exists(dir.path() / foreign)) << "another user's file";
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() / temp_of(self, started + 4))) << "links are left alone";

    // Once per folder and process.
    dir.write(temp_of(self, started + 5), "x");
    // The new file has the name of an ended writer and would go in a first sweep, so its survival
    // shows that the second call skipped the folder.
    sweep_temp_files_once(dir.path(), true);
    EXPECT_TRUE(fs::exists(dir.path() / temp_of(self, started + 5)));
}

}  // namespace
}  // namespace orvik::util
