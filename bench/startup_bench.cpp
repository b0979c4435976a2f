// The orvik binary end to end: start to first model request, a two-step one-shot turn, peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Needs ORVIK_BIN (bench/startup.sh sets it). The turn: the model asks for Read, then answers.
void BM_OneShotReadThenAnswer(benchmark::State& state) {
    const char* binary = std::getenv("ORVIK_BIN");
    if (!binary) {
        state.SkipWithError("set ORVIK_BIN to the orvik binary");
        return;
    }
    orvik::test::LoopbackServer server;
    std::atomic<std::int64_t> first_request_ns{0};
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

    const auto dir = std::filesystem::temp_directory_path() / ("orvik-startup-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "home");
    std::ofstream(dir / "notes.txt") << "hello\n";
    std::vector<std::string> env_text = {"HOME=" + (dir / "home").string(),
                                         "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
                                         "XDG_DATA_HOME=" + (dir / "home/.local").string(),
                                         "PATH=/usr/bin:/bin",
                                         "ORVIK_DISABLE_UPDATE_CHECK=1",
                                         "ORVIK_PROVIDER=deepseek",
                                         "DEEPSEEK_API_KEY=sk-bench",
                                         "ORVIK_DEEPSEEK_BASE_URL=" + server.base_url(),
                                         "NO_PROXY=127.0.0.1"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = binary, arg1 = "what do the notes say";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    const std::string cwd = dir.string();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    double first_total_ms = 0;
    long peak_rss_kb = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        first_request_ns = 0;
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        const auto end = Clock::now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("orvik failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        first_total_ms += double(first_request_ns.load() - start.time_since_epoch().count()) / 1e6;
        peak_rss_kb = std::max(peak_rss_kb, usage.ru_maxrss);
        ++runs;
    }
    ::close(null_fd);
    std::filesystem::remove_all(dir);
    if (runs == 0) return;
    state.counters["first_request_ms"] = first_total_ms / double(runs);
    state.counters["peak_rss_MB"] = double(peak_rss_kb) / 1024.0;
}
BENCHMARK(BM_OneShotReadThenAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
