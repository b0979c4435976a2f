/*
 * Runs a child process, feeds its standard input and collects its two output streams until it
 * exits, times out, is stopped or fails. PendingCapture::start spawns the child and fixes the
 * deadline; finish then does all the reading and writing in one thread, and run_and_capture is the
 * two in a row. Finish loops over a poll on non-blocking pipes, and after each wake-up drain and
 * feed move as much as the pipes allow. Between start and finish nobody serves the pipes, so a
 * child with more output than they hold waits, while its time-out already runs.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/poll_timeout.hpp"
#include "platform/process.hpp"
#include "platform/stop_fd.hpp"
#include "util/os_error.hpp"
#include "util/syscalls.hpp"

namespace orvik::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Open means that the pipe is empty for now but may still bring more.
enum class ReadState { Open, Eof, Failed };

// Reads what the pipe holds right now; closes it at end of file.
ReadState drain(util::UniqueFd& fd, std::string& sink, bool& cut, int& error, int stream,
                const CaptureOptions& options, std::optional<std::string>& rejected) {
    char buffer[65536];
    while (fd) {
        const ssize_t n = util::sys::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            // Clamped so that the unsigned subtraction cannot wrap. With a limit of 4 and an empty
            // sink, "abcdef" leaves "abcd" and sets `cut`; after that the room is 0. Reading goes
            // on regardless, or the child would block on a full pipe.
            const std::size_t room = options.max_kept_bytes - std::min(options.max_kept_bytes, sink.size());
            sink.append(buffer, std::min(static_cast<std::size_t>(n), room));
            if (static_cast<std::size_t>(n) > room) cut = true;
            if (options.on_output) {
                // The callback gets the whole chunk, including bytes the sink dropped. A returned
                // value ends the run, with `error` left untouched.
                rejected = options.on_output(stream, std::string_view(buffer, static_cast<std::size_t>(n)));
                if (rejected) return ReadState::Failed;
            }
            continue;
        }
        if (n == 0) {
            // Closed before the callback runs, and later calls skip a closed descriptor, so each
            // stream reports its end only once.
            fd.reset();
            if (options.on_output) {
                rejected = options.on_output(stream, {});  // end of stream: flush a last partial line
                if (rejected) return ReadState::Failed;
            }
            return ReadState::Eof;
        }
        if (errno == EINTR) continue;
        // Relies on the pipe being non-blocking; otherwise the read would wait here and leave the
        // other pipes unserved.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::Open;
        error = errno;
        return ReadState::Failed;
    }
    return ReadState::Eof;
}

// Feeds stdin as far as the pipe takes it; closes it when done or when the child stopped reading.
bool feed(util::UniqueFd& fd, const std::string& data, std::size_t& written, int& error, bool& broken) {
    while (fd && written < data.size()) {
        const ssize_t n = util::sys::write(fd.get(), data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is full. `written` keeps the position, and the next call resumes there once
        // poll reports room.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EPIPE) {  // the child closed its stdin: not our failure
            broken = true;
            break;
        }
        // A write that returns 0 sets no errno, so a fixed error stands in for it.
        error = n < 0 ? errno : EIO;
        return false;
    }
    // Closing is what tells the child its input has ended; a `cat` would otherwise never exit.
    // Empty data comes straight here.
    fd.reset();
    return true;
}

}  // namespace

// All that finish needs, kept on the heap so that a PendingCapture moves by its pointer. The name
// is a copy, since the caller's argv may be gone by then.
struct PendingCapture::Running {
    ChildProcess child;
    std::string name;
    CaptureOptions options;
    std::optional<Clock::time_point> deadline;
};

PendingCapture::PendingCapture(std::unique_ptr<Running> running) : running_(std::move(running)) {}
PendingCapture::PendingCapture(PendingCapture&&) noexcept = default;
PendingCapture& PendingCapture::operator=(PendingCapture&&) noexcept = default;
// Defaulted here and not in the class, because destroying the unique_ptr needs the complete
// Running.
PendingCapture::~PendingCapture() = default;

std::expected<PendingCapture, ProcessError> PendingCapture::start(const std::vector<std::string>& argv,
                                                                  CaptureOptions options) {
    // Stdin is a pipe exactly when there is data for it, even empty data; finish relies on this
    // when it dereferences `stdin_data`.
    SpawnOptions spawn{.argv = argv,
                       .cwd = options.cwd,
                       .env = options.env,
                       .keep_secrets = options.keep_secrets,
                       .stdin_mode = options.stdin_data ? Stdio::Pipe : Stdio::Null,
                       .extra_fds = options.extra_fds,
                       .data_limit = options.data_limit};
    auto spawned = ChildProcess::try_spawn(spawn);
    if (!spawned) return std::unexpected(spawned.error());
    // A best-effort request: if the system refuses the size, the pipe keeps the one it has. The
    // cap of 1 << 30 keeps the value within an int.
    if (options.stdout_pipe_bytes && spawned->stdout_pipe())
        (void)::fcntl(spawned->stdout_pipe().get(), F_SETPIPE_SZ, int(std::min<std::size_t>(options.stdout_pipe_bytes, 1 << 30)));
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    return PendingCapture(std::unique_ptr<Running>(
        new Running{std::move(*spawned), argv.front(), std::move(options), deadline}));
}

std::expected<CapturedOutput, ProcessError> run_and_capture(const std::vector<std::string>& argv,
                                                            const CaptureOptions& options) {
    auto pending = PendingCapture::start(argv, options);
    if (!pending) return std::unexpected(pending.error());
    return pending->finish();
}

std::expected<CapturedOutput, ProcessError> PendingCapture::finish() {
    ChildProcess& child = running_->child;
    const std::string& name = running_->name;
    const CaptureOptions& options = running_->options;
    auto failure = [&](ProcessError::Step step, const char* doing, int error) {
        std::string cause = util::os_error_message(error);
        std::string message = std::string(doing) + " " + name + ": " + cause;
        return std::unexpected(ProcessError{step, std::move(cause), std::move(message)});
    };

    // A pipe the child was not given is -1, which this leaves alone.
    for (const int fd : {child.stdin_pipe().get(), child.stdout_pipe().get(), child.stderr_pipe().get()})
        if (fd >= 0) util::sys::set_nonblocking(fd);
    StopFd stop_fd(options.stop);
    const std::optional<Clock::time_point> deadline = running_->deadline;
    // When a stop is possible but there is no descriptor to wake poll, the wait is cut into slices
    // so that the loop gets to check the token itself.
    const int slice = options.stop.stop_possible() && stop_fd.fd() < 0 ? 50 : -1;

    CapturedOutput out;
    std::size_t written = 0;
    int error = 0;
    std::optional<std::string> rejected;
    // Stops at the first stream that fails, so stderr's drain cannot overwrite the error or
    // rejection that stdout's left behind.
    auto drain_all = [&]() -> bool {
        return drain(child.stdout_pipe(), out.stdout_data, out.stdout_cut, error, 1, options, rejected) !=
                   ReadState::Failed &&
               drain(child.stderr_pipe(), out.stderr_data, out.stderr_cut, error, 2, options, rejected) !=
                   ReadState::Failed;
    };
    auto read_failure = [&]() -> std::expected<CapturedOutput, ProcessError> {
        if (rejected) return std::unexpected(ProcessError{ProcessError::Step::Rejected, *rejected, *rejected});
        return failure(ProcessError::Step::ReadOutput, "reading output of", error);
    };
    std::optional<int> exited;

    for (;;) {
        if (!exited) {
            // Asked before draining, and the order matters: output written between a last drain
            // and a later exit check would be lost.
            exited = child.try_wait();
            // Still open means input was left unwritten: the child never read it all.
            if (exited && child.stdin_pipe()) {
                out.stdin_broken = true;
                child.stdin_pipe().reset();
            }
        }
        if (exited) {
            // What the leader wrote before exiting is already in the pipes.
            if (!drain_all()) return read_failure();
            // In `sleep 30 & echo done` the shell exits while sleep still holds the pipes. The run
            // ends at once unless `until_output_closes` asks to wait for them.
            const bool open = child.stdout_pipe() || child.stderr_pipe();
            if (!options.until_output_closes || !open) {
                out.exit_code = *exited;
                return out;
            }
        }
        if (options.stop.stop_requested())
            return std::unexpected(ProcessError{ProcessError::Step::Stopped, {}, "stopped"});
        // Checked after the exit, so a child that already ended with its result complete is not
        // reported as timed out, however late finish was called.
        if (deadline && Clock::now() >= *deadline) {
            out.timed_out = true;
            out.exited_before_timeout = exited.has_value();
            // Ends the leader if it still runs and whatever it left holding the pipes.
            out.exit_code = child.terminate();
            rejected.reset();
            // Collects what is left in the pipes. A failure or rejection here is ignored, as the
            // time-out is already the result.
            drain_all();
            return out;
        }

        std::array<pollfd, 5> fds{};
        nfds_t count = 0;
        // Skips descriptors of -1, so closed pipes take no slot; the five calls below fill the
        // array at most.
        auto add = [&](int fd, short events) {
            if (fd >= 0) fds[count++] = {fd, events, 0};
        };
        add(child.stdout_pipe().get(), POLLIN);
        add(child.stderr_pipe().get(), POLLIN);
        add(child.stdin_pipe().get(), POLLOUT);
        if (!exited) add(child.exit_fd(), POLLIN);
        add(stop_fd.fd(), POLLIN);
        // Which descriptor woke it is not looked at: the pipes do not block, so trying them all is
        // harmless.
        if (util::sys::poll(fds.data(), count, poll_timeout(deadline, slice)) < 0) {
            // Goes back through the exit, stop and deadline checks before waiting again.
            if (errno == EINTR) continue;
            return failure(ProcessError::Step::Wait, "waiting for", errno);
        }
        if (!drain_all()) return read_failure();
        if (child.stdin_pipe() && !feed(child.stdin_pipe(), *options.stdin_data, written, error, out.stdin_broken))
            return failure(ProcessError::Step::WriteInput, "writing input of", error);
    }
}

}  // namespace orvik::platform
