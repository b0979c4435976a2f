// Whole writes to file descriptors.
#include "util/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/syscalls.hpp"

namespace orvik::util {
namespace {

TEST(FdIo, WritesEverythingOrReportsTheErrno) {
    test::TempDir dir;
    const auto path = dir.path() / "out.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string data(1 << 20, 'x');
    EXPECT_EQ(write_all(fd, data), 0);
    EXPECT_EQ(write_all(fd, ""), 0);
    ::close(fd);
    EXPECT_EQ(test::read_file(path), data);
    EXPECT_EQ(write_all(-1, "x"), EBADF);
}

// A record goes out in one write or not at all: a short write is reported,
// never patched up with a second write that could land after another
// writer's record.
TEST(FdIo, AppendRecordIsOneWriteOrAnError) {
    namespace sys = util::sys;
    test::TempDir dir;
    const auto path = dir.path() / "log.jsonl";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        sys::FailNext interrupted(sys::Call::Write, EINTR, 2);
        ASSERT_TRUE(append_record(fd, "{\"a\":1}\n"));
    }
    {
        sys::ShortWrites short_write(3);
        auto r = append_record(fd, "{\"b\":2}\n");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "short write");
    }
    {
        sys::FailNext full(sys::Call::Write, ENOSPC);
        auto r = append_record(fd, "{\"c\":3}\n");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "No space left on device (os error 28)");
    }
    ::close(fd);
    EXPECT_EQ(test::read_file(path), "{\"a\":1}\n{\"b");
}

}  // namespace
}  // namespace orvik::util
