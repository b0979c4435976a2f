// Whole writes to file descriptors.
#include "util/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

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

}  // namespace
}  // namespace orvik::util
