// No-echo input on a real pseudo-terminal.
#include "platform/secret_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <utility>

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

// A reader on the slave side of a fresh pty; the test types on the master.
class SecretPty {
public:
    SecretPty() {
        EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(::tcgetattr(slave_, &before_), 0);
        EXPECT_TRUE(before_.c_lflag & ECHO);
    }
    ~SecretPty() {
        ::close(master_);
        ::close(slave_);
    }
    std::future<SecretRead> start() {
        return std::async(std::launch::async, [this] { return read_secret_line(slave_, slave_, "API key: "); });
    }
    // Waits for the prompt, types `keys`, and returns the read with all that the terminal showed.
    std::pair<SecretRead, std::string> type(std::string_view keys) {
        auto reader = start();
        std::string shown = drain(master_, 200);
        EXPECT_EQ(shown, "API key: ");
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
        SecretRead read = reader.get();
        shown += drain(master_, 100);
        return {std::move(read), std::move(shown)};
    }
    bool mode_restored() const {
        termios after{};
        EXPECT_EQ(::tcgetattr(slave_, &after), 0);
        return after.c_lflag == before_.c_lflag && after.c_iflag == before_.c_iflag &&
               std::memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc) == 0;
    }

private:
    int master_ = -1, slave_ = -1;
    termios before_{};
};

TEST(SecretInput, ReadsALineWithoutEchoAndRestoresTheMode) {
    SecretPty pty;
    // The pty maps CR to LF; the spaces stay; Backspace and Ctrl+U edit what was typed.
    auto [read, shown] = pty.type("junk\x15 sk-secrex\x7ft \r\n");
    auto* line = std::get_if<SecretLine>(&read);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, " sk-secret ");
    EXPECT_EQ(shown.find("sk-secre"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("junk"), std::string::npos) << shown;
    EXPECT_TRUE(pty.mode_restored());
}

TEST(SecretInput, CtrlCAndCtrlDEndTheReadAndRestoreTheMode) {
    SecretPty pty;
    EXPECT_TRUE(std::holds_alternative<SecretInterrupted>(pty.type("sk-half\x03").first));
    EXPECT_TRUE(pty.mode_restored());
    EXPECT_TRUE(std::holds_alternative<SecretEnd>(pty.type("\x04").first));
    EXPECT_TRUE(pty.mode_restored());
}

TEST(SecretInput, FailsOnSomethingThatIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto read = read_secret_line(fds[0], fds[1], "API key: ");
    auto* error = std::get_if<SecretError>(&read);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message.starts_with("reading terminal mode: ")) << error->message;
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace orvik::platform
