// The mapped file: its bytes, and the files it refuses without blocking or reading past a limit.
#include "util/mapped_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::util {
namespace {

TEST(MappedFile, MapsRegularFilesWithinTheLimitAndRefusesTheRest) {
    test::TempDir dir;
    const std::string bytes("a\0b\r\n\xff", 6);
    const auto file = dir.write("f", bytes);
    const auto empty = dir.write("empty", "");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(file, dir.path() / "link");

    auto mapped = MappedFile::try_map(file, bytes.size());
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->text(), bytes);
    auto moved = std::move(*mapped);
    EXPECT_EQ(moved.text(), bytes);
    EXPECT_TRUE(mapped->text().empty());
    ASSERT_TRUE(MappedFile::try_map(empty, 0));
    EXPECT_TRUE(MappedFile::try_map(empty, 0)->text().empty());
    // A link the caller names is followed: the file it maps is the one the name reaches.
    EXPECT_EQ(MappedFile::try_map(dir.path() / "link", 100)->text(), bytes);

    EXPECT_FALSE(MappedFile::try_map(file, bytes.size() - 1));
    EXPECT_FALSE(MappedFile::try_map(dir.path() / "missing", 100));
    EXPECT_FALSE(MappedFile::try_map(dir.path(), 1u << 20));
    EXPECT_FALSE(MappedFile::try_map(dir.path() / "fifo", 100));  // returns instead of waiting for a writer
    EXPECT_FALSE(MappedFile::try_map("/dev/zero", 100));
}

}  // namespace
}  // namespace orvik::util
