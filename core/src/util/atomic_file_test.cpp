// Tests for atomic file replacement: content, permission bits, failures that leave the old file.
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "util/syscalls.hpp"
#include "support/temp_dir.hpp"
#include "util/owned_dir.hpp"
#include "util/unique_fd.hpp"

namespace orvik::util {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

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
    std::string big(3 * 1024 * 1024 + 7, 'x');
    ASSERT_TRUE(write_file_atomically(path, big));
    EXPECT_EQ(test::read_file(path), big);
}

TEST(AtomicFile, MissingFolderFailsWithContext) {
    test::TempDir dir;
    auto result = write_file_atomically(dir.path() / "no" / "f", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "creating temp file in " + (dir.path() / "no").string() +
                                  ": No such file or directory (os error 2)");
}

TEST(AtomicFile, TargetThatIsADirectoryStaysAndNoTempRemains) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "d");
    dir.write("d/inner", "keep");
    auto result = write_file_atomically(dir.path() / "d", "x");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("replacing " + (dir.path() / "d").string() + ": ")) << result.error();
    EXPECT_EQ(test::read_file(dir.path() / "d" / "inner"), "keep");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, ReplacesASymlinkRatherThanWritingThroughIt) {
    test::TempDir dir;
    auto target = dir.write("elsewhere", "untouched");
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
        util::UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir_fd);
        std::expected<void, AtomicWriteFailure> result;
        {
            sys::FailNext fail(c.call, c.error);
            result = replace_file_atomically_at(dir_fd.get(), "f", "new", AtomicWriteOptions{});
        }
        ASSERT_FALSE(result);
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
    const std::string content(10000, 'z');
    sys::ShortWrites short_writes(7, 3);
    sys::FailNext interrupted(sys::Call::Write, EINTR, 2);
    ASSERT_TRUE(write_file_atomically(path, content));
    EXPECT_EQ(test::read_file(path), content);
}

TEST(AtomicFile, ExclusiveCreateThatFailsLeavesNoName) {
    namespace sys = util::sys;
    test::TempDir dir;
    util::UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_fd);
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
    const std::string name(255, 'n');
    ASSERT_TRUE(write_file_atomically(dir.path() / name, "one"));
    {
        // A writer that dies before removing its temp name leaves it behind.
        sys::FailNext fail(sys::Call::Unlink, EIO);
        ASSERT_TRUE(create_file_exclusively_at(dir_fd.get(), std::string(254, 'm'), "two"));
    }
    std::vector<std::string> temps;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        auto n = e.path().filename().string();
        if (n != name && n != std::string(254, 'm')) temps.push_back(n);
    }
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_LT(temps[0].size(), 64u) << temps[0];
    EXPECT_TRUE(is_atomic_temp_name(temps[0])) << temps[0];
}

TEST(AtomicFile, RecognisesTempNamesOfThisAndEarlierVersions) {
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

void age(const fs::path& path, std::chrono::seconds by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(AtomicFile, RemovesOnlyStaleTempFiles) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    struct Entry {
        const char* path;
        std::chrono::seconds age;
        bool stays;
    } entries[] = {
        {".MEMORY.md.tmp-4242-7", 2h, false},
        {".orvik-tmp-1-2-0a1b2c3d", 61min, false},
        {"sub/.e.md.tmp-1-1", 2h, false},
        {".orvik-tmp-3-4-0a1b2c3d", 59min, true},  // a live writer's
        {"old-notes.md", 48h, true},
        {".orvik-tmp-looks-like-one", 48h, true},
        {"sub/deeper/.x.tmp-1-1", 2h, true},  // one level of folders only
    };
    for (const auto& e : entries) age(dir.write(e.path, "x"), e.age);
    fs::create_symlink(dir.path() / "sub", dir.path() / ".orvik-tmp-5-6-0a1b2c3d");
    util::UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_fd);
    remove_stale_temp_files_at(dir_fd.get(), true);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(dir.path() / e.path), e.stays) << e.path;
    EXPECT_TRUE(fs::is_symlink(dir.path() / ".orvik-tmp-5-6-0a1b2c3d")) << "links are left alone";
}

}  // namespace
}  // namespace orvik::util
