// Pseudo-terminal pairs and processes for console tests.
#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace orvik::test {
namespace {

// Drives terminals from the master side, either as a bare pair or with a child process on the
// slave side. Writes block until everything is taken, while reads poll in short slices so that
// each wait can check its deadline. PtyProcess gathers all it reads in output_, which its waits
// search and extend, and it keeps the exit status once the child is reaped.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("pty write failed");
        bytes.remove_prefix(std::size_t(n));
    }
}

// false on end of output (the slave side is gone).
bool read_some(int fd, std::string& out, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    // A time-out or an interrupted poll is not the end of output, so the caller may try again.
    if (ready <= 0) return true;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // On Linux a master whose slave side is closed fails with EIO, which counts as the end here.
    if (n <= 0) return n < 0 && errno == EINTR;
    out.append(chunk, std::size_t(n));
    return true;
}

winsize default_size() { return winsize{24, 100, 0, 0}; }

}  // namespace

PtyPair::PtyPair() {
    winsize size = default_size();
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
    ::close(master_);
    ::close(slave_);
}

void PtyPair::write(std::string_view bytes) const { write_all(master_, bytes); }

std::string PtyPair::read(std::chrono::milliseconds wait, std::string_view until) const {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before each read, so the result can hold more than `until`. With `until` empty
        // the call lasts the whole wait.
        if (!until.empty() && out.find(until) != std::string::npos) break;
        // The result can be ignored because this object holds the slave open itself.
        read_some(master_, out, 20);
    }
    return out;
}

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::optional<std::filesystem::path>& cwd) {
    // The strings and pointer arrays are built before the fork, leaving the child little to do
    // before execve. envp points into env_list, so that list must be complete first. `env` is the
    // child's whole environment; nothing is inherited.
    std::vector<std::string> env_list;
    for (const auto& [name, value] : env) env_list.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_list) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize size = default_size();
    const pid_t pid = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        // _exit skips the exit handlers and stream buffers copied from the test process. 126 marks
        // a failed chdir, 127 a failed execve.
        if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
    // A set status_ means the child was already reaped, and its pid may by now belong to another
    // process.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ::close(master_);
}

void PtyProcess::write(std::string_view bytes) const { write_all(master_, bytes); }

void PtyProcess::drain(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline)
        if (!read_some(master_, output_, 20)) break;
}

// Searches only from offset `from`; passing an earlier output size ignores text that was already
// there.
bool PtyProcess::wait_for(std::string_view needle, std::chrono::milliseconds timeout, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto found = [&] { return output_.size() >= from && output_.find(needle, from) != std::string::npos; };
    while (!found()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The output has ended, so one last look decides.
        if (!read_some(master_, output_, 20)) return found();
    }
    return true;
}

std::optional<int> PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Keeps reading while waiting, as a child blocked on a full terminal buffer could not
        // exit.
        read_some(master_, output_, 10);
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Collects output written just before the exit.
            drain(std::chrono::milliseconds(50));
            // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
    }
    return std::nullopt;
}

}  // namespace orvik::test
