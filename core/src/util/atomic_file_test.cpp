// Tests for atomic file replacement: content, permission bits, failures that leave the old file.
#include "util/atomic_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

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

}  // namespace
}  // namespace orvik::util
