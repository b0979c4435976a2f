// Running the orvik binary from a benchmark: a child with optional pipes, its exit and peak
// memory, and a workspace whose environment points orvik at a loopback server.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvik::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Child {
    pid_t pid = -1;
    int in = -1;   // its stdin, when asked for
    int out = -1;  // its stdout, when asked for
};

// Starts argv in cwd with envp; stdin and stdout are pipes when `piped`, /dev/null otherwise.
inline Child spawn(std::vector<std::string> args, const std::vector<char*>& envp, const std::string& cwd, bool piped) {
    int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
    if (piped && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)) return {};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(piped ? to_child[0] : null_fd, 0);
        ::dup2(piped ? from_child[1] : null_fd, 1);
        ::dup2(null_fd, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (envp.empty()) ::execvp(argv[0], argv.data());
        else ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Child child{pid};
    if (piped) {
        ::close(to_child[0]);
        ::close(from_child[1]);
        child.in = to_child[1];
        child.out = from_child[0];
    }
    return child;
}

inline bool finished_ok(pid_t pid, long* max_rss_kb = nullptr) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (max_rss_kb) *max_rss_kb = std::max(*max_rss_kb, usage.ru_maxrss);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peak resident memory of a running child (VmHWM), in KB; 0 when unreadable. The
// ru_maxrss that wait4 reports would also count this process's pages, which the child
// held between fork and exec: a benchmark that holds a large reply would see its own.
inline long peak_rss_kb_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}

// A folder with notes.txt and an environment that points orvik at the loopback server.
struct Workspace {
    std::filesystem::path dir;
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    explicit Workspace(const std::string& base_url, const std::string& name = "plain") {
        dir = std::filesystem::temp_directory_path() / ("orvik-bench-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "home");
        std::ofstream(dir / "notes.txt") << "hello\n";
        env_text = {"HOME=" + (dir / "home").string(),
                    "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
                    "XDG_DATA_HOME=" + (dir / "home/.local").string(),
                    "PATH=/usr/bin:/bin",
                    "ORVIK_DISABLE_UPDATE_CHECK=1",
                    "ORVIK_PROVIDER=deepseek",
                    "DEEPSEEK_API_KEY=sk-bench",
                    "ORVIK_DEEPSEEK_BASE_URL=" + base_url,
                    "NO_PROXY=127.0.0.1"};
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    ~Workspace() { std::filesystem::remove_all(dir); }
};

inline const char* orvik_binary(benchmark::State& state) {
    const char* binary = std::getenv("ORVIK_BIN");
    if (!binary) state.SkipWithError("set ORVIK_BIN to the orvik binary");
    return binary;
}

}  // namespace orvik::bench
