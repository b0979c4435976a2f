// The whole-write writer of standard output and error, and stdio's streams over it.
#include "util/standard_streams.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/fd_io.hpp"
#include "util/syscalls.hpp"

namespace orvik::util {
namespace {

std::atomic<int> failures[3] = {0, 0, 0};
std::FILE* replaced[3] = {nullptr, nullptr, nullptr};

bool wait_for_room(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (true) {
        const int ready = sys::poll(&p, 1, -1);
        if (ready > 0) return true;  // room, or an error the next write reports
        if (ready < 0 && errno != EINTR) return false;
    }
}

ssize_t cookie_write(void* cookie, const char* data, std::size_t size) {
    const int fd = int(reinterpret_cast<std::intptr_t>(cookie));
    record_standard_write(fd, write_all_waiting(fd, {data, size}));
    // Always taken as written: stdio holds nothing back, and a failure is ours to report.
    return ssize_t(size);
}

std::FILE* open_writer(int fd) {
    cookie_io_functions_t io{};
    io.write = cookie_write;
    std::FILE* stream = ::fopencookie(reinterpret_cast<void*>(std::intptr_t(fd)), "w", io);
    if (stream) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace

int write_all_waiting(int fd, std::string_view data) {
    int error = 0;
    switch (write_all_nonblocking(fd, data, false, [fd] { return wait_for_room(fd); }, error)) {
        case FullWrite::Done: return 0;
        case FullWrite::GaveUp: return errno ? errno : EIO;
        case FullWrite::Failed: return error;
    }
    return EIO;
}

void use_whole_standard_writes() {
    if (replaced[STDOUT_FILENO]) return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* out = open_writer(STDOUT_FILENO);
    std::FILE* err = open_writer(STDERR_FILENO);
    if (!out || !err) return;  // out of memory at start-up: stdio as it was
    replaced[STDOUT_FILENO] = stdout = out;
    replaced[STDERR_FILENO] = stderr = err;
}

std::optional<int> standard_write_failure(int fd) {
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return std::nullopt;
    const int error = failures[fd].load();
    return error ? std::optional<int>(error) : std::nullopt;
}

void record_standard_write(int fd, int error) {
    if (error == 0 || error == EPIPE || (fd != STDOUT_FILENO && fd != STDERR_FILENO)) return;
    int none = 0;
    failures[fd].compare_exchange_strong(none, error);
}

int descriptor_of(std::FILE* stream) {
    if (stream && stream == replaced[STDOUT_FILENO]) return STDOUT_FILENO;
    if (stream && stream == replaced[STDERR_FILENO]) return STDERR_FILENO;
    return ::fileno(stream);
}

}  // namespace orvik::util
