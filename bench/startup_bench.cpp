// The orvik binary end to end, medians over 20 runs: start to the first model request byte,
// start to the first AssistantDelta line of `serve`, the whole two-step one-shot turn, peak
// memory, and `orvik --version` against `git --version` in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/sse_script.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace sse = orvik::test::sse;
constexpr int kRuns = 20;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point start, std::int64_t ns) {
    return double(ns - start.time_since_epoch().count()) / 1e6;
}

struct Child {
    pid_t pid = -1;
    int in = -1;   // its stdin, when asked for
    int out = -1;  // its stdout, when asked for
};

// Starts argv in cwd with envp; stdin and stdout are pipes when `piped`, /dev/null otherwise.
Child spawn(std::vector<std::string> args, const std::vector<char*>& envp, const std::string& cwd, bool piped) {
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

bool finished_ok(pid_t pid, long* max_rss_kb = nullptr) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (max_rss_kb) *max_rss_kb = std::max(*max_rss_kb, usage.ru_maxrss);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder with notes.txt and an environment that points orvik at the loopback server.
struct Workspace {
    std::filesystem::path dir;
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    explicit Workspace(const std::string& base_url) {
        dir = std::filesystem::temp_directory_path() / ("orvik-startup-bench-" + std::to_string(::getpid()));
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

// The turn: the model asks for Read, then answers. Records when the first request arrives.
void script_read_then_answer(orvik::test::LoopbackServer& server, std::atomic<std::int64_t>& first_request_ns) {
    server.set_handler([&](const orvik::test::RecordedRequest& request) {
        std::int64_t none = 0;
        first_request_ns.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        if (request.body.find("call_1") == std::string::npos)
            return orvik::test::ScriptedResponse::sse(
                {sse::Body()
                     .tool_call(0, "call_1", "Read", R"({"file_path":"notes.txt"})")
                     .finish("tool_calls")
                     .usage(900, 20)
                     .done()
                     .str()});
        return orvik::test::ScriptedResponse::sse(
            {sse::Body().text("The notes say hello.").finish("stop").usage(1000, 8).done().str()});
    });
}

const char* orvik_binary(benchmark::State& state) {
    const char* binary = std::getenv("ORVIK_BIN");
    if (!binary) state.SkipWithError("set ORVIK_BIN to the orvik binary");
    return binary;
}

void BM_OneShotReadThenAnswer(benchmark::State& state) {
    const char* binary = orvik_binary(state);
    if (!binary) return;
    orvik::test::LoopbackServer server;
    std::atomic<std::int64_t> first_request_ns{0};
    script_read_then_answer(server, first_request_ns);
    Workspace ws(server.base_url());
    std::vector<double> first, total;
    long peak_rss_kb = 0;
    for (auto _ : state) {
        first_request_ns = 0;
        const auto start = Clock::now();
        const Child child = spawn({binary, "what do the notes say"}, ws.envp, ws.dir.string(), false);
        if (!finished_ok(child.pid, &peak_rss_kb)) {
            state.SkipWithError("orvik failed");
            break;
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        first.push_back(ms_since(start, first_request_ns.load()));
        total.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    state.counters["first_request_ms"] = median(first);
    state.counters["turn_ms"] = median(total);
    state.counters["peak_rss_MB"] = double(peak_rss_kb) / 1024.0;
}
BENCHMARK(BM_OneShotReadThenAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// One `serve` process per run: a run command in, timed to the first AssistantDelta line out.
void BM_ServeFirstDelta(benchmark::State& state) {
    const char* binary = orvik_binary(state);
    if (!binary) return;
    orvik::test::LoopbackServer server;
    server.set_handler([](const orvik::test::RecordedRequest&) {
        return orvik::test::ScriptedResponse::sse(
            {sse::Body().text("Hello.").finish("stop").usage(900, 2).done().str()});
    });
    Workspace ws(server.base_url());
    std::vector<double> first_delta;
    for (auto _ : state) {
        const auto start = Clock::now();
        const Child child = spawn({binary, "serve"}, ws.envp, ws.dir.string(), true);
        const std::string command = R"({"cmd":"run","prompt":"say hello"})" "\n";
        (void)!::write(child.in, command.data(), command.size());
        std::string seen;
        char buf[4096];
        bool found = false;
        while (!found) {
            const ssize_t n = ::read(child.out, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, std::size_t(n));
            found = seen.find("\"AssistantDelta\"") != std::string::npos;
        }
        const auto at = Clock::now();
        ::close(child.in);
        while (::read(child.out, buf, sizeof buf) > 0) {
        }
        ::close(child.out);
        if (!finished_ok(child.pid) || !found) {
            state.SkipWithError("serve gave no AssistantDelta");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(at - start).count());
        first_delta.push_back(std::chrono::duration<double, std::milli>(at - start).count());
    }
    state.counters["first_delta_ms"] = median(first_delta);
}
BENCHMARK(BM_ServeFirstDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// Alternates the two so both see the same machine load.
void BM_VersionAgainstGit(benchmark::State& state) {
    const char* binary = orvik_binary(state);
    if (!binary) return;
    const std::vector<char*> inherit;
    std::vector<double> ours, git;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!finished_ok(spawn({binary, "--version"}, inherit, ".", false).pid)) {
            state.SkipWithError("orvik --version failed");
            break;
        }
        const auto mid = Clock::now();
        if (!finished_ok(spawn({"git", "--version"}, inherit, ".", false).pid)) {
            state.SkipWithError("git --version failed");
            break;
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(mid - start).count());
        ours.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
        git.push_back(std::chrono::duration<double, std::milli>(end - mid).count());
    }
    state.counters["orvik_ms"] = median(ours);
    state.counters["git_ms"] = median(git);
    state.counters["ratio"] = median(git) > 0 ? median(ours) / median(git) : 0;
}
BENCHMARK(BM_VersionAgainstGit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace

BENCHMARK_MAIN();
