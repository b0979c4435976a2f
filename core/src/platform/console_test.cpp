// The console reader over pipes and a real pty: buffered lines, abandoned reads, the raw editor.
#include "platform/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "support/pty.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::platform::ConsoleInput;
using orvik::platform::InputEnd;
using orvik::platform::InputLine;
using orvik::platform::InputResult;
using orvik::platform::InputStopped;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        ::close(read_end);
        close_write();
    }
    void write(std::string_view text) const {
        ASSERT_EQ(::write(write_end, text.data(), text.size()), ssize_t(text.size()));
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

std::string line_of(const InputResult& result) {
    const auto* line = std::get_if<InputLine>(&result);
    return line ? line->text : "<no line>";
}

TEST(ConsoleInput, PipedLinesKeepTheirTerminatorAndTheLastNeedsNone) {
    Pipe pipe;
    pipe.write("one\r\ntwo");
    pipe.close_write();
    ConsoleInput input(pipe.read_end);
    EXPECT_FALSE(input.is_terminal());
    EXPECT_EQ(line_of(input.read_line()), "one\r\n");
    EXPECT_EQ(line_of(input.read_line()), "two");
    EXPECT_TRUE(std::holds_alternative<InputEnd>(input.read_line()));
}

// A line longer than what follows it in the buffer takes the buffer; the short lines after
// it, read in the same chunk, are still there for the next reads.
TEST(ConsoleInput, ALongLineLeavesTheLinesReadPastIt) {
    const std::string long_line = std::string(30000, 'x') + "\n";  // two fit in the pipe
    Pipe pipe;
    pipe.write(long_line + "a\nbb\n" + long_line + "c");
    pipe.close_write();
    ConsoleInput input(pipe.read_end);
    for (const std::string& expected : {long_line, std::string("a\n"), std::string("bb\n"), long_line, std::string("c")})
        EXPECT_EQ(line_of(input.read_line()), expected);
    EXPECT_TRUE(std::holds_alternative<InputEnd>(input.read_line()));
}

TEST(ConsoleInput, AStoppedReadLeavesTheNextLineForTheNextReader) {
    Pipe pipe;
    ConsoleInput input(pipe.read_end);
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_TRUE(std::holds_alternative<InputStopped>(input.read_line(stop.get_token())));
    pipe.write("y\n");
    EXPECT_EQ(line_of(input.read_line()), "y\n");
}

TEST(ConsoleInput, ReadsAreSerialised) {
    Pipe pipe;
    ConsoleInput input(pipe.read_end);
    std::string first, second;
    std::jthread a([&] { first = line_of(input.read_line()); });
    std::jthread b([&] { second = line_of(input.read_line()); });
    pipe.write("1\n2\n");
    a.join();
    b.join();
    EXPECT_EQ(first + second == "1\n2\n" || first + second == "2\n1\n", true) << first << second;
}

TEST(ConsoleInput, EditorOnAPtyEchoesAndRestoresTheTerminal) {
    orvik::test::PtyPair pty;
    ConsoleInput input(pty.slave());
    ASSERT_TRUE(input.is_terminal());
    termios before{};
    ::tcgetattr(pty.slave(), &before);

    InputResult result;
    std::jthread reader([&] { result = input.read_edited_line(pty.slave(), "> "); });
    // The prompt comes once the terminal is raw; keys typed before it would meet the cooked mode.
    // Bracketed paste is on while the editor reads, and off again after it.
    ASSERT_EQ(pty.read(2s, "2004h"), "> \x1b[?2004h");
    pty.write("h\xc3\xa9\x7fi\x1b[D!\r");
    reader.join();
    EXPECT_EQ(line_of(result), "hi!");
    // Output processing stays on: the echoed line feed arrives as CR LF.
    EXPECT_EQ(pty.read(300ms, "2004l"), "h\xc3\xa9\b \bi!\r\n\x1b[?2004l");

    termios after{};
    ::tcgetattr(pty.slave(), &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);

    std::jthread ender([&] { result = input.read_edited_line(pty.slave(), "> "); });
    ASSERT_EQ(pty.read(2s, "2004h"), "> \x1b[?2004h");
    pty.write("\x04");
    ender.join();
    EXPECT_TRUE(std::holds_alternative<InputEnd>(result));
}

// A question asked after a line was read hears only what is typed after it:
// not the LF of a CR LF Enter, not lines typed ahead.
TEST(ConsoleInput, AfterADiscardOnlyLaterKeysAreRead) {
    orvik::test::PtyPair pty;
    ConsoleInput input(pty.slave());
    InputResult result;
    std::jthread reader([&] { result = input.read_edited_line(pty.slave(), "> "); });
    ASSERT_EQ(pty.read(2s, "2004h"), "> \x1b[?2004h");
    pty.write("go\r\n");
    reader.join();
    EXPECT_EQ(line_of(result), "go");
    pty.write("x\n");
    EXPECT_EQ(line_of(input.read_line()), "x\n") << "the LF after the CR is the same Enter";

    pty.write("y\n");
    std::this_thread::sleep_for(200ms);  // the typed-ahead line has reached the terminal's queue
    input.discard_pending();
    pty.write("later\n");
    EXPECT_EQ(line_of(input.read_line()), "later\n");
}

TEST(InterruptWatcher, WakesOnSigintAndStopsOnRequest) {
    orvik::platform::InterruptWatcher watcher;
    ASSERT_TRUE(watcher.is_armed());
    std::stop_source never;
    std::jthread raiser([] {
        std::this_thread::sleep_for(50ms);
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_TRUE(watcher.wait(never.get_token()));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(watcher.wait(stop.get_token()));
}

// Outside text is filtered only where a terminal would act on it.
TEST(ShownOn, ATerminalGetsEscapesAndAFileTheTextAsItCame) {
    orvik::test::PtyPair pty;
    std::FILE* terminal = ::fdopen(::dup(pty.slave()), "w");
    std::FILE* file = std::tmpfile();
    ASSERT_TRUE(terminal && file);
    const struct {
        std::string_view outside;
        std::string_view on_terminal;
    } cases[] = {
        {"plain \u00e9\ttext\n", "plain \u00e9\ttext\n"},
        {"\x1b]52;c;Zm9v\x07", "\\x1b]52;c;Zm9v\\x07"},
        {"a\u202eb", "a\\u202eb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik::platform::shown_on(terminal, c.outside), c.on_terminal) << c.outside;
        EXPECT_EQ(orvik::platform::shown_on(file, c.outside), c.outside) << c.outside;
    }
    EXPECT_TRUE(orvik::platform::is_terminal(terminal));
    EXPECT_FALSE(orvik::platform::is_terminal(file));
    std::fclose(terminal);
    std::fclose(file);
}

}  // namespace
