// Whole writes to file descriptors.
#include "util/fd_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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

int open_log(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

std::expected<bool, std::string> append_to(int fd, const std::filesystem::path& path, std::string_view record) {
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto appended = append_record(fd, record, dir, path.filename().c_str());
    ::close(dir);
    return appended;
}

// The log holds whole lines only: a record goes out in one write, a short
// write is cut back off, and a log left without its last newline (a writer
// killed mid-write) gets one before the next record.
TEST(FdIo, AppendRecordLeavesWholeLines) {
    namespace sys = util::sys;
    test::TempDir dir;
    const auto path = dir.path() / "log.jsonl";
    const int fd = open_log(path);
    ASSERT_GE(fd, 0);
    {
        sys::FailNext interrupted(sys::Call::Write, EINTR, 2);
        ASSERT_TRUE(append_to(fd, path, "{\"a\":1}\n"));
    }
    {
        sys::ShortWrites short_write(3);
        auto r = append_to(fd, path, "{\"b\":2}\n");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "short write");
    }
    {
        sys::FailNext full(sys::Call::Write, ENOSPC);
        auto r = append_to(fd, path, "{\"c\":3}\n");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "No space left on device (os error 28)");
    }
    EXPECT_EQ(append_to(fd, path, "{\"d\":4}\n"), true);
    EXPECT_EQ(test::read_file(path), "{\"a\":1}\n{\"d\":4}\n");

    const auto torn = dir.write("torn.jsonl", "{\"a\":1}\n{\"a\":1");
    const int torn_fd = open_log(torn);
    EXPECT_EQ(append_to(torn_fd, torn, "{\"b\":2}\n"), true);
    EXPECT_EQ(test::read_file(torn), "{\"a\":1}\n{\"a\":1\n{\"b\":2}\n");
    ::close(torn_fd);

    // Moved aside by another process since it was opened: the caller opens the name again.
    ASSERT_EQ(::rename(path.c_str(), (dir.path() / "old.jsonl").c_str()), 0);
    EXPECT_EQ(append_to(fd, path, "{\"e\":5}\n"), false);
    ::close(fd);
}

// Two processes appending to one log, one of them cut short once: every line
// is a whole record of one of them.
TEST(FdIo, AppendRecordKeepsTwoWritersLinesWhole) {
    test::TempDir dir;
    const auto path = dir.path() / "log.jsonl";
    constexpr int kRecords = 200;
    const std::string filler(300, 'x');
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const char who = child == 0 ? 'c' : 'p';
    const int fd = open_log(path);
    for (int i = 0; i < kRecords; ++i) {
        std::optional<util::sys::ShortWrites> cut;
        if (who == 'c' && i == kRecords / 2) cut.emplace(17);
        (void)append_to(fd, path, fmt::format("{{\"{}\":{},\"f\":\"{}\"}}\n", who, i, filler));
    }
    ::close(fd);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::size_t lines = 0;
    std::istringstream log(test::read_file(path));
    for (std::string line; std::getline(log, line); ++lines)
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    EXPECT_EQ(lines, std::size_t(2 * kRecords - 1));
}

// A real full disk (a small tmpfs in a mount namespace of our own, where one
// may be made): the write that does not fit is cut short, and cut back off.
TEST(FdIo, AppendRecordOnAFullDiskLeavesWholeLines) {
    test::TempDir dir;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const auto say = [&](std::string_view text) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) say("skip: no mount namespace");
        if (uid != 0) {
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << fmt::format("0 {} 1", uid);
            std::ofstream("/proc/self/gid_map") << fmt::format("0 {} 1", gid);
        }
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("skip: no private mounts");
        const std::string where = dir.path().string();
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") != 0) say("skip: no tmpfs");
        const std::filesystem::path path = dir.path() / "log.jsonl";
        const int fd = open_log(path);
        if (!append_to(fd, path, "{\"a\":1}\n")) say("first record failed");
        const int fill = ::open((dir.path() / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (::write(fill, block.data(), block.size()) > 0) {
        }
        auto r = append_to(fd, path, "{\"b\":\"" + std::string(8000, 'b') + "\"}\n");
        if (r) say("the record fit");
        if (r.error() != "short write") say("not a short write: " + r.error());
        say(test::read_file(path));
    }
    ::close(report[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got.starts_with("skip: ")) GTEST_SKIP() << got;
    EXPECT_EQ(got, "{\"a\":1}\n");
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
