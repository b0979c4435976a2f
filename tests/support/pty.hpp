// Pseudo-terminals for console tests: a bare pair, or a child process whose standard streams are one.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

// An openpty() pair in a sane cooked mode; both ends close on destruction.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    void write(std::string_view bytes) const;
    // Everything the master can read within `wait` (stops early once `until` has appeared).
    std::string read(std::chrono::milliseconds wait, std::string_view until = {}) const;

private:
    int master_ = -1;
    int slave_ = -1;
};

// A child on the slave side of a pty (stdin, stdout and stderr), in its own
// session with the pty as its controlling terminal. Killed on destruction.
class PtyProcess {
public:
    PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::optional<std::filesystem::path>& cwd = std::nullopt);
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    void write(std::string_view bytes) const;
    // Reads until `needle` appears in the output from offset `from` on (true),
    // or the time runs out or the child closes the terminal (false).
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::size_t from = 0);
    // All output so far.
    const std::string& output() const { return output_; }
    int pid() const { return pid_; }
    // The terminal's mode as the child left it.
    int master() const { return master_; }
    // The exit status (128 + signal for a signal), or nullopt after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void drain(std::chrono::milliseconds wait);
    int master_ = -1;
    int pid_ = -1;
    std::string output_;
    std::optional<int> status_;
};

}  // namespace orvik::test
