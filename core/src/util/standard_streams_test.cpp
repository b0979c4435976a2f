#include "util/standard_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "util/syscalls.hpp"

namespace orvik::util {
namespace {

// A non-blocking pipe (a parent's flag) read late: every byte arrives, and the
// flag is still set afterwards, since the parent shares it.
TEST(StandardStreams, ANonBlockingPipeReadLateGetsEveryByte) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const std::string data(1 << 20, 'x');
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int flags = ::fcntl(fds[0], F_GETFL);
        ::fcntl(fds[0], F_SETFL, flags & ~O_NONBLOCK);
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
    });
    EXPECT_EQ(write_all_waiting(fds[1], data), 0);
    EXPECT_NE(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got.size(), data.size());
}

// A reader gone is EPIPE and no failure of ours; any other error is recorded, the first one kept.
TEST(StandardStreams, OnlyAReaderGoneIsNoFailure) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    ::close(fds[0]);
    const int gone = write_all_waiting(fds[1], "late");
    EXPECT_EQ(gone, EPIPE);
    record_standard_write(STDERR_FILENO, gone);
    EXPECT_EQ(standard_write_failure(STDERR_FILENO), std::nullopt);
    {
        sys::FailNext io(sys::Call::Write, EIO);
        const int failed = write_all_waiting(fds[1], "x");
        EXPECT_EQ(failed, EIO);
        record_standard_write(STDERR_FILENO, failed);
    }
    record_standard_write(STDERR_FILENO, ENOSPC);
    EXPECT_EQ(standard_write_failure(STDERR_FILENO), EIO);
    ::close(fds[1]);
}

}  // namespace
}  // namespace orvik::util
