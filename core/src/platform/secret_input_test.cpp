// No-echo input on a real pseudo-terminal.
#include "platform/secret_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <future>

namespace orvik::platform {
namespace {

// Everything the terminal side shows within `wait_ms`.
std::string drain(int master, int wait_ms) {
    std::string out;
    pollfd fd{master, POLLIN, 0};
    while (::poll(&fd, 1, wait_ms) > 0) {
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

TEST(SecretInput, ReadsALineWithoutEchoAndRestoresTheMode) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);

    auto reader = std::async(std::launch::async, [&] { return read_secret_line(slave, slave, "API key: "); });
    std::string shown = drain(master, 200);
    EXPECT_EQ(shown, "API key: ");
    const std::string typed = " sk-secret \r\n";  // the pty maps CR to LF; the spaces stay
    ASSERT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
    auto line = reader.get();
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, " sk-secret ");
    shown = drain(master, 100);
    EXPECT_EQ(shown.find("sk-secret"), std::string::npos) << shown;

    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::close(master);
    ::close(slave);
}

TEST(SecretInput, FailsOnSomethingThatIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto line = read_secret_line(fds[0], fds[1], "API key: ");
    ASSERT_FALSE(line);
    EXPECT_TRUE(line.error().starts_with("reading terminal mode: ")) << line.error();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace orvik::platform
