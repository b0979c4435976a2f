// Whole writes to file descriptors.
#include "util/fd_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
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

// A full descriptor asks the caller's wait, which may give up; a peer that has gone is an error, not a signal.
TEST(FdIo, NonBlockingWritesWaitForRoomOrGiveUp) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    const std::string data(1 << 20, 'y');
    std::string got;
    int waits = 0;
    int error = 0;
    const auto drain = [&] {
        ++waits;
        char buffer[65536];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
        return true;
    };
    EXPECT_EQ(write_all_nonblocking(ends[1], data, false, drain, error), FullWrite::Done);
    drain();
    EXPECT_EQ(got, data);
    EXPECT_GT(waits, 1);

    waits = 0;
    EXPECT_EQ(write_all_nonblocking(ends[1], data, false, [&] { return ++waits, false; }, error), FullWrite::GaveUp);
    EXPECT_EQ(waits, 1);
    ::close(ends[0]);
    ::close(ends[1]);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    EXPECT_EQ(write_all_nonblocking(pair[0], "x", true, [] { return true; }, error), FullWrite::Failed);
    EXPECT_EQ(error, EPIPE);
    ::close(pair[0]);
}

}  // namespace
}  // namespace orvik::util
