// Tests for whole-file reads and their error codes.
#include "util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/syscalls.hpp"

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

TEST(ReadFile, BoundedReadResumesAfterEintrAndReportsOtherErrors) {
    namespace sys = util::sys;
    test::TempDir dir;
    const std::string bytes(100000, 'q');
    auto path = dir.write("f", bytes);
    {
        sys::FailNext interrupted(sys::Call::Read, EINTR, 3);
        auto read = read_regular_file(path, bytes.size());
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, bytes);
    }
    struct Case {
        sys::Call call;
        int error;
    } cases[] = {{sys::Call::Open, EACCES}, {sys::Call::Stat, EIO}, {sys::Call::Read, EIO}};
    for (const auto& c : cases) {
        sys::FailNext fail(c.call, c.error);
        auto read = read_regular_file(path, bytes.size());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, RegularReadError::Kind::Os);
        EXPECT_EQ(read.error().os_error, c.error);
    }
}

TEST(ReadFile, BufferedReadReusesTheBufferAndGivesTheStatus) {
    test::TempDir dir;
    dir.write("a", "first file");
    dir.write("b", "2nd");
    std::string buffer = "stale";
    struct stat st {};
    auto read = read_bounded_regular_file_into(AT_FDCWD, (dir.path() / "a").c_str(), 100, false, buffer, &st);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(buffer, "first file");
    EXPECT_EQ(st.st_size, 10);
    read = read_bounded_regular_file_into(AT_FDCWD, (dir.path() / "b").c_str(), 100, false, buffer);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(buffer, "2nd");
    read = read_bounded_regular_file_into(AT_FDCWD, (dir.path() / "none").c_str(), 100, false, buffer);
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    EXPECT_EQ(buffer, "");
    // No limit at all is a limit too: the size check must not overflow.
    read = read_bounded_regular_file_into(AT_FDCWD, (dir.path() / "a").c_str(), ~std::uint64_t{0}, true, buffer);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(buffer, "first file");
}

}  // namespace
}  // namespace orvik::util
