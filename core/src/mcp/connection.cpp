// The started MCP server: its reader thread, the queue of lines it fills, and the one-at-a-time exchange.
#include "mcp/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "json/writer.hpp"
#include "platform/stop_fd.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/syscalls.hpp"

namespace orvik::mcp {
namespace {

constexpr std::size_t kStderrTailBytes = 8192;
// The most an answer to one of the server's own requests may wait for the pipe.
constexpr std::chrono::seconds kReplyWriteLimit{5};

// Rounds up, so 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and make the caller
// spin until the deadline. A passed deadline gives 0, and the upper bound keeps the count within
// an int.
int poll_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

enum class WriteStatus { Done, TimedOut, Stopped, Failed };

// Writes all of `text` to a non-blocking pipe, waiting for room until the deadline or a stop.
WriteStatus write_fully(int fd, std::string_view text, Clock::time_point deadline, std::stop_token stop,
                        int& error) {
    platform::StopFd stop_fd(stop);
    // Done here means no reason to give up yet. The lambda sets the real reason before each
    // `return false`, which is what the GaveUp case below hands back.
    WriteStatus gave_up = WriteStatus::Done;
    const auto wait_for_room = [&] {
        // Stop is tested before the deadline, so when both hold the result is Stopped.
        if (stop.stop_requested()) gave_up = WriteStatus::Stopped;
        else if (Clock::now() >= deadline) gave_up = WriteStatus::TimedOut;
        if (gave_up != WriteStatus::Done) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd.fd(), POLLIN, 0}};
        // Without a stop descriptor nothing can wake poll on a stop, so the wait is cut into 50 ms
        // slices and the token is tested again between them. A token that can never be stopped
        // needs no slices.
        const int slice = stop_fd.fd() < 0 && stop.stop_possible() ? 50 : -1;
        int wait = poll_ms(deadline);
        if (slice >= 0) wait = std::min(wait, slice);
        if (util::sys::poll(fds, stop_fd.fd() < 0 ? 1 : 2, wait) < 0 && errno != EINTR) {
            error = errno;
            gave_up = WriteStatus::Failed;
            return false;
        }
        // Also reached after a timeout or EINTR: true only means try again, and the next call
        // tests the stop and the deadline first.
        return true;
    };
    switch (util::write_all_nonblocking(fd, text, false, wait_for_room, error)) {
        case util::FullWrite::Done: return WriteStatus::Done;
        case util::FullWrite::GaveUp: return gave_up;
        case util::FullWrite::Failed: break;
    }
    return WriteStatus::Failed;
}

}  // namespace

std::optional<std::string> McpClient::Connection::write_line(const std::string& text, Clock::time_point deadline,
                                                              std::stop_token stop, bool& timed_out) {
    // Requests and the replies that take_line sends from the reader thread share this pipe.
    // Holding the lock for the whole write keeps one line from landing inside another.
    std::lock_guard lock(write_mutex);
    if (!stdin_fd) return "MCP client not connected (no stdin)";
    int error = 0;
    switch (write_fully(stdin_fd.get(), text + "\n", deadline, stop, error)) {
        case WriteStatus::Done:
            return std::nullopt;
        // The empty string still counts as a failure, since only nullopt means success;
        // `timed_out` tells the caller to word the error itself.
        case WriteStatus::TimedOut:
            timed_out = true;
            return "";
        case WriteStatus::Stopped:
            return "MCP request stopped";
        case WriteStatus::Failed:
            return "write to MCP server stdin failed: " + util::os_error_message(error);
    }
    return std::nullopt;
}

// Waits for a write in progress, so the descriptor is not closed under it. Later calls to
// write_line find it empty and report that the client is not connected.
void McpClient::Connection::close_stdin() {
    std::lock_guard lock(write_mutex);
    stdin_fd.reset();
}

void McpClient::Connection::take_line(std::string line, std::stop_token stop) {
    // The server's notifications and requests are never an answer: drop
    // them here, answering requests at once.
    if (auto message = read_server_message(line)) {
        if (message->reply) {
            bool timed_out = false;
            (void)write_line(orvik::json::dump(*message->reply), Clock::now() + kReplyWriteLimit, stop, timed_out);
        }
        return;
    }
    std::lock_guard lock(queue_mutex);
    // The size includes the newline. Code that takes a line out must subtract the same size, or
    // queue_is_full stays true and read_loop stops reading stdout.
    queued_bytes += line.size();
    lines.push_back(std::move(line));
    queue_cv.notify_all();
}

// A soft limit: it is tested after lines have been added, so the total can pass kMaxQueuedBytes by
// what one read completed.
bool McpClient::Connection::queue_is_full() {
    std::lock_guard lock(queue_mutex);
    return queued_bytes >= kMaxQueuedBytes;
}

// Sets the end flag and its reason under one lock, so a waiter that sees `eof` also sees the
// matching `read_error`. A nullopt means the output ended without an error.
void McpClient::Connection::finish(std::optional<std::string> error) {
    std::lock_guard lock(queue_mutex);
    eof = true;
    read_error = std::move(error);
    queue_cv.notify_all();
}

void McpClient::Connection::keep_stderr(std::string_view chunk) {
    std::lock_guard lock(queue_mutex);
    stderr_tail.append(chunk);
    if (stderr_tail.size() > kStderrTailBytes) {
        // With 8000 bytes kept and 500 new ones, 308 are cut from the front. The loop then moves
        // the cut past UTF-8 continuation bytes (10xxxxxx), so the tail does not begin inside a
        // character.
        auto cut = stderr_tail.size() - kStderrTailBytes;
        while (cut < stderr_tail.size() && (static_cast<unsigned char>(stderr_tail[cut]) & 0xC0) == 0x80) ++cut;
        stderr_tail.erase(0, cut);
    }
}

void McpClient::Connection::read_loop(std::stop_token stop, util::UniqueFd out, util::UniqueFd err) {
    util::sys::set_nonblocking(out.get());
    util::sys::set_nonblocking(err.get());
    platform::StopFd stop_fd(stop);
    std::string partial;
    char buffer[8192];
    while (out || err) {
        if (stop.stop_requested()) break;
        // Output nobody has asked for yet stays in the pipe; a taken line is
        // noticed at the next short poll.
        const bool paused = out && queue_is_full();
        pollfd fds[3];
        nfds_t count = 0;
        if (out && !paused) fds[count++] = {out.get(), POLLIN, 0};
        if (err) fds[count++] = {err.get(), POLLIN, 0};
        if (stop_fd.fd() >= 0) fds[count++] = {stop_fd.fd(), POLLIN, 0};
        // Sleeps without limit only if a stop can wake it and stdout is being watched. While
        // paused, no descriptor signals that the queue has drained, hence the 20 ms timeout.
        if (util::sys::poll(fds, count, stop_fd.fd() >= 0 && !paused ? -1 : 20) < 0 && errno != EINTR) {
            // If `out` is already closed, finish has run, and a second call would overwrite its
            // reason.
            if (out) finish("poll: " + util::os_error_message(errno));
            return;
        }
        while (out && !paused) {
            const ssize_t n = util::sys::read(out.get(), buffer, sizeof buffer);
            if (n > 0) {
                // Only the new bytes are searched: a long line is not scanned again per read.
                const std::size_t searched = partial.size();
                partial.append(buffer, static_cast<std::size_t>(n));
                std::size_t start = 0;
                // With "ab" left over and "c\nd" read, the search starts at 2 and finds the
                // newline at 3; "abc\n" is taken and "d" stays for the next read.
                for (auto nl = partial.find('\n', searched); nl != std::string::npos;
                     nl = partial.find('\n', start)) {
                    take_line(partial.substr(start, nl + 1 - start), stop);
                    start = nl + 1;
                }
                partial.erase(0, start);
                // Measures only the unfinished rest, after complete lines were removed. Closing
                // `out` ends stdout for good, while the outer loop goes on collecting stderr.
                if (partial.size() > kMaxServerLineBytes) {
                    finish("a line longer than " + std::to_string(kMaxServerLineBytes) + " bytes");
                    out.reset();
                    break;
                }
                if (queue_is_full()) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // End of stream: what is left is the last line, then nothing more comes.
            if (!partial.empty()) take_line(std::exchange(partial, {}), stop);
            finish(n < 0 ? std::optional<std::string>(util::os_error_message(errno)) : std::nullopt);
            out.reset();
        }
        // Runs even while stdout is paused, so a server that logs a lot does not block on a full
        // stderr pipe.
        while (err) {
            const ssize_t n = util::sys::read(err.get(), buffer, sizeof buffer);
            if (n > 0) {
                keep_stderr({buffer, static_cast<std::size_t>(n)});
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            err.reset();
        }
    }
    // Reached with `out` open only after a stop; waiters on the queue still need to be told that
    // nothing more comes.
    if (out) finish(std::nullopt);
}

// The wait returns the predicate's value, so a free slot is claimed even if stop was already
// requested. Each true result must be paired with one release, or later claims wait until their
// deadline.
bool McpClient::Connection::claim(Clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(exchange_mutex);
    if (!exchange_cv.wait_until(lock, stop, deadline, [&] { return !busy; })) return false;
    busy = true;
    return true;
}

void McpClient::Connection::release() {
    {
        std::lock_guard lock(exchange_mutex);
        busy = false;
    }
    // Notified after unlocking, so the woken thread can take the mutex at once. One waiter is
    // enough because only one can get the slot.
    exchange_cv.notify_one();
}

}  // namespace orvik::mcp
