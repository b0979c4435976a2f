// The console's single reader of standard input: plain lines, the raw-mode line editor, Ctrl+C.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace orvik::platform {

struct InputLine {
    std::string text;
};
struct InputEnd {};
struct InputError {
    std::string message;
};
// A stop request came first; nothing was consumed.
struct InputStopped {};
using InputResult = std::variant<InputLine, InputEnd, InputError, InputStopped>;

// Owns the reading of one input descriptor (fd 0 in the program): every line
// read goes through it, and bytes read past a line stay in its buffer for the
// next read. A read waits in poll() on the descriptor and the stop token, so
// an abandoned read (an approval prompt cut off by Ctrl+C) leaves nothing
// behind that would eat the next line. Reads are serialised by a lock.
class ConsoleInput {
public:
    explicit ConsoleInput(int fd) : fd_(fd) {}
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // The owner of standard input.
    static ConsoleInput& standard();

    int fd() const { return fd_; }
    bool is_terminal() const;

    // One ordinary line, with its line feed (and a carriage return before it)
    // when there is one; no bytes at all is the end of input. Not checked for UTF-8.
    InputResult read_line(std::stop_token stop = {});

    // On a terminal, forgets every key typed so far: the terminal's queue and
    // the bytes read ahead. A question asked next is answered only by keys
    // pressed after it appeared. Does nothing on a pipe or a file.
    void discard_pending();

    // The line editor on a terminal in raw mode (restored on every path),
    // echoing to `echo_fd`; the line comes without a terminator. `prompt` is
    // written once the terminal is raw, so keys typed right after it are the
    // editor's (a quick Ctrl+D is not lost to the cooked mode). Falls back to
    // read_line when the descriptor is not a terminal. Bracketed paste is on
    // while it reads, so a paste is part of one line; a job stopped and resumed
    // at the prompt gets the raw mode back and its line redrawn.
    InputResult read_edited_line(int echo_fd, std::string_view prompt = {}, std::stop_token stop = {});

private:
    enum class Fill { Data, End, Error, Stopped, Woken, TimedOut };
    // Waits for input; `wake_fd` readable gives Woken, `timeout_ms` (>= 0) passing TimedOut.
    Fill fill(std::stop_token stop, std::string& error, int wake_fd = -1, int timeout_ms = -1);
    // The LF of a CR LF Enter whose CR ended the last line.
    void drop_lf_after_cr();

    int fd_;
    std::mutex mutex_;
    std::string buffer_;
    bool at_end_ = false;
    bool lf_after_cr_ = false;  // the last line ended at a CR: a LF next is the same Enter
};

// Counts Ctrl+C presses (SIGINT) while alive and lets a thread wait for
// them, one press per wait, presses since construction included; the
// previous disposition comes back on destruction. One watcher at a time.
class InterruptWatcher {
public:
    InterruptWatcher();
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    // False when the handler could not be installed.
    bool is_armed() const { return armed_; }
    // True on a press (one not yet waited for), false when stopped first.
    bool wait(std::stop_token stop);

private:
    bool armed_ = false;
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Opens /dev/null, read-only, on each of descriptors 0, 1 and 2 that is
// closed, so that no descriptor the program opens later (an eventfd, a
// socket) takes its place and gets read as input or written as output. Input
// then ends at once; a write still fails, as on the closed descriptor.
// Called first thing in main.
void open_missing_standard_streams() noexcept;

// Whether `stream` writes to a terminal.
bool is_terminal(std::FILE* stream);

// The cells across and the rows of the terminal `stream` writes to; nullopt when it is none.
struct TerminalSize {
    int columns = 0;
    int rows = 0;
};
std::optional<TerminalSize> terminal_size(std::FILE* stream);

// Whether `stream` is a terminal that takes styling (dim notes): not when
// NO_COLOR is set and not empty, nor when TERM is "dumb".
bool is_styled_terminal(std::FILE* stream);

// Whether the terminal may be sent the bracketed-paste switches: not when TERM is "dumb".
bool takes_bracketed_paste();

// Text from outside (a model, a server, a peer) as `stream` should get it: on a
// terminal its control characters are shown as escapes, not obeyed (see
// util::terminal_text); a file or a pipe gets it as it came.
std::string shown_on(std::FILE* stream, std::string_view outside);

}  // namespace orvik::platform
