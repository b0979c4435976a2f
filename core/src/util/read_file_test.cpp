// Tests for whole-file reads and their error codes.
#include "util/read_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::util {
namespace {

TEST(ReadFile, ReadsBytesExactly) {
    test::TempDir dir;
    std::string bytes("a\0b\r\n\xff", 6);
    auto path = dir.write("f", bytes);
    auto content = try_read_file(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, bytes);
}

TEST(ReadFile, MissingFileAndDirectoryGiveTheirErrors) {
    test::TempDir dir;
    EXPECT_EQ(try_read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(try_read_file(dir.path()).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace orvik::util
