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

// The explicit length 6 keeps the NUL and what follows it; without it the string would end after
// `a`. The limit equals the size, which must still pass: read_to_end asks for 7 bytes, gets 6 and
// counts as done, since 6 is not over 6.
TEST(ReadFile, ReadsBytesExactly) {
    test::TempDir dir;
    std::string bytes("a\0b\r\n\xff", 6);
    auto path = dir.write("f", bytes);
    auto content = read_regular_file(path, bytes.size());
    ASSERT_TRUE(content && *content);
    EXPECT_EQ(**content, bytes);
}

TEST(ReadFile, MissingFileIsNothingAndOtherKindsAreRefused) {
    test::TempDir dir;
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    auto missing = read_regular_file(dir.path() / "missing", 100);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // Opening a folder read-only succeeds, so this EISDIR comes from the type check in
    // open_regular, before any read.
    EXPECT_EQ(read_regular_file(dir.path(), 100).error().os_error, EISDIR);
    // A FIFO nobody writes to neither blocks nor reads as empty.
    EXPECT_EQ(read_regular_file(dir.path() / "fifo", 100).error().kind, RegularReadError::Kind::NotRegular);
    EXPECT_EQ(read_regular_file_head(dir.path() / "fifo", 100).error().kind, RegularReadError::Kind::NotRegular);
    // This device never ends, so it has to be refused by its type, before the first read.
    EXPECT_EQ(read_regular_file("/dev/zero", 100).error().kind, RegularReadError::Kind::NotRegular);
}

// For `abcde` with limit 4, read_to_end asks for 5 bytes, one past the limit. Getting all 5 proves
// there was more, so the head is marked cut and shortened to 4. `abcd` ends at 4 of the 5 asked
// for and is whole.
TEST(ReadFile, AHeadIsCutAtTheLimitAndSaysSo) {
    test::TempDir dir;
    const struct {
        std::string bytes;
        std::uint64_t limit;
        std::string head;
        bool cut;
    } cases[] = {
        {"", 4, "", false},
        {"abcd", 4, "abcd", false},
        {"abcde", 4, "abcd", true},
        {std::string(100000, 'x'), 10, std::string(10, 'x'), true},
    };
    for (const auto& c : cases) {
        auto read = read_regular_file_head(dir.write("f", c.bytes), c.limit);
        ASSERT_TRUE(read && *read) << c.bytes.size();
        EXPECT_EQ((*read)->bytes, c.head) << c.bytes.size();
        EXPECT_EQ((*read)->cut, c.cut) << c.bytes.size();
    }
    auto missing = read_regular_file_head(dir.path() / "missing", 4);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST(ReadFile, BoundedReadResumesAfterEintrAndReportsOtherErrors) {
    namespace sys = util::sys;
    test::TempDir dir;
    const std::string bytes(100000, 'q');
    auto path = dir.write("f", bytes);
    {
        // read_to_end retries on EINTR with its count unchanged, so no byte is lost or read twice.
        // The enclosing block ends the injection before the cases below.
        sys::FailNext interrupted(sys::Call::Read, EINTR, 3);
        auto read = read_regular_file(path, bytes.size());
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, bytes);
    }
    struct Case {
        sys::Call call;
        int error;
    } cases[] = {{sys::Call::Open, EACCES}, {sys::Call::Stat, EIO}, {sys::Call::Read, EIO}};
    // One failure for each step: open, status, read. None of these codes has a kind of its own, so
    // each must arrive as Kind::Os with its errno intact.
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
    // Old content on purpose: a read replaces the buffer and does not append. The shorter `2nd`
    // after `first file` checks the same for leftovers at the end.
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
    // The buffer is cleared before the open, so a missing file cannot leave the previous file's
    // bytes to be taken for its own.
    EXPECT_EQ(buffer, "");
    // No limit at all is a limit too: the size check must not overflow.
    read = read_bounded_regular_file_into(AT_FDCWD, (dir.path() / "a").c_str(), ~std::uint64_t{0}, true, buffer);
    // Adding one to this limit would wrap to 0 and nothing would be read. read_to_end keeps the
    // limit itself as its cap here and asks for 11 bytes, the size plus one.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(buffer, "first file");
}

}  // namespace
}  // namespace orvik::util
