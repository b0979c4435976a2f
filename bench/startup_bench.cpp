// The orvik binary end to end, medians over 20 runs: start to the first model request byte
// outside a git repository and, inside one, after its own `git status` returned and after
// `git status` alone would have returned; start
// to the first AssistantDelta line of `serve`; the whole two-step one-shot turn; peak memory;
// and `orvik --version` against `git --version` in the same run. Beside the empty project: the
// first request with 10,000 memory entries, 1,000 task files, a 10 MB failure log, 100 enabled
// plugins in a trusted project, and all four; a trusted git project with one plugin of 5,000
// unchanged files, enabled and not; and the end of a three-request
// run (read, shell, answer) from the answer to the exit.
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
#include <thread>
#include <vector>

#include "memory_entries.hpp"
#include "orvik_process.hpp"
#include "places/layout.hpp"
#include "plugins/registry.hpp"
#include "support/loopback_server.hpp"
#include "support/sse_script.hpp"
#include "config/loader.hpp"
#include "frontend/tool_registration.hpp"
#include "tasks/task.hpp"
#include "tasks/task_file.hpp"
#include "trust/config_review.hpp"
#include "trust/gate.hpp"

namespace {

using namespace orvik::bench;

using Clock = std::chrono::steady_clock;
namespace sse = orvik::test::sse;
constexpr int kRuns = 20;

double ms_since(Clock::time_point start, std::int64_t ns) {
    return double(ns - start.time_since_epoch().count()) / 1e6;
}

// A reply that asks for one tool call.
orvik::test::ScriptedResponse tool_call_reply(const char* id, const char* tool, const char* arguments,
                                              int prompt_tokens) {
    return orvik::test::ScriptedResponse::sse(
        {sse::Body().tool_call(0, id, tool, arguments).finish("tool_calls").usage(prompt_tokens, 20).done().str()});
}

// The turn: the model asks for Read, then answers. Records when the first request arrives
// (and, given `first_body`, what it said).
void script_read_then_answer(orvik::test::LoopbackServer& server, std::atomic<std::int64_t>& first_request_ns,
                             std::string* first_body = nullptr) {
    server.set_handler([&, first_body](const orvik::test::RecordedRequest& request) {
        std::int64_t none = 0;
        if (first_request_ns.compare_exchange_strong(none, Clock::now().time_since_epoch().count()) && first_body)
            *first_body = request.body;
        if (request.body.find("call_1") == std::string::npos)
            return tool_call_reply("call_1", "Read", R"({"file_path":"notes.txt"})", 900);
        return orvik::test::ScriptedResponse::sse(
            {sse::Body().text("The notes say hello.").finish("stop").usage(1000, 8).done().str()});
    });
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

// The local state a project can carry, as the arguments of BM_FirstRequestWithLocalState.
enum LocalState { kMemory = 1, kTasks = 2, kFailureLog = 4, kPlugins = 8 };

constexpr int kPluginCount = 100;

// 100 enabled plugins, each with a command tool, its spec and a script, in a
// project whose trust is recorded as a terminal's "yes" would record it.
void plant_plugins(const std::filesystem::path& project, const std::filesystem::path& data_home) {
    namespace fs = std::filesystem;
    const auto plugins = project / orvik::places::project_plugins_relative();
    std::string state = R"({"plugins":{)";
    for (int i = 0; i < kPluginCount; ++i) {
        const std::string name = "p" + std::to_string(i);
        const auto root = plugins / "installed" / (name + "@bench");
        fs::create_directories(root / "tools");
        fs::create_directories(root / "bin");
        std::ofstream(root / "plugin.json") << R"({"name":")" << name << R"(","tools":["tools/run.json"]})";
        std::ofstream(root / "tools/run.json")
            << R"({"name":")" << name << R"(_run","description":"Runs the )" << name
            << R"( checks","inputSchema":{"type":"object"},"command":"bin/run.sh"})";
        std::ofstream(root / "bin/run.sh") << "#!/bin/sh\necho " << name << "\n";
        fs::permissions(root / "bin/run.sh", fs::perms::owner_exec, fs::perm_options::add);
        state += (i ? "," : "") + ("\"" + name + "@bench\":\"enabled\"");
    }
    std::ofstream(plugins / "plugin_state.json") << state << "}}";
    const auto subjects = orvik::plugin::plugin_trust_subjects(plugins);
    fs::create_directories(data_home / "orvik");
    if (!orvik::trust::record_trust(data_home / "orvik" / "trusted-projects.json", fs::canonical(project),
                                    orvik::trust::fingerprint(subjects)))
        std::abort();
}

void plant_local_state(const std::filesystem::path& project, int state) {
    const auto orvik_dir = orvik::places::project_state_dir(project);
    if (state & kMemory) write_entries({project, orvik::places::project_state_relative(orvik::places::kMemoryFolder)}, 10000, orvik::memory::MemoryStatus::Working);
    if (state & kTasks) {
        std::filesystem::create_directories(orvik_dir / "tasks");
        for (int i = 1; i <= 1000; ++i) {
            orvik::tasks::Task task;
            task.id = std::to_string(i);
            task.subject = "Step " + task.id + " of the migration";
            task.description = "Move module " + task.id + " to the new layout and run its tests.";
            task.status = i % 3 ? orvik::tasks::TaskStatus::Completed : orvik::tasks::TaskStatus::Pending;
            std::ofstream(orvik_dir / "tasks" / orvik::tasks::task_file_name(task.id))
                << orvik::tasks::task_file_text(task);
        }
    }
    if (state & kFailureLog) {
        std::filesystem::create_directories(orvik_dir / "diagnostics");
        std::ofstream log(orvik_dir / "diagnostics" / "tool-failures.jsonl");
        const std::string line =
            R"({"timestamp":"2026-01-01T00:00:00Z","tool":"Bash","error_kind":"execution","message":"exit status 1"})"
            "\n";
        for (std::size_t written = 0; written + line.size() < 10 * 1024 * 1024; written += line.size()) log << line;
    }
    if (state & kPlugins) plant_plugins(project, project / "home/.local");
}

// Start to the first request in a project holding the given local state, and in an empty
// project run alternately with it so both see the same machine load.
void BM_FirstRequestWithLocalState(benchmark::State& state) {
    const char* binary = orvik_binary(state);
    if (!binary) return;
    orvik::test::LoopbackServer server;
    std::atomic<std::int64_t> first_request_ns{0};
    std::string first_body;
    script_read_then_answer(server, first_request_ns, &first_body);
    Workspace empty(server.base_url(), "empty");
    Workspace loaded(server.base_url(), "state" + std::to_string(state.range(0)));
    plant_local_state(loaded.dir, int(state.range(0)));
    const auto first_request = [&](Workspace& ws) {
        first_request_ns = 0;
        const auto start = Clock::now();
        const bool ok = finished_ok(spawn({binary, "what do the notes say"}, ws.envp, ws.dir.string(), false).pid);
        return ok ? ms_since(start, first_request_ns.load()) : -1.0;
    };
    std::vector<double> ours, baseline;
    for (auto _ : state) {
        baseline.push_back(first_request(empty));
        ours.push_back(first_request(loaded));
        if (baseline.back() < 0 || ours.back() < 0) {
            state.SkipWithError("orvik failed");
            break;
        }
        if ((state.range(0) & kPlugins) && first_body.find("p99_run") == std::string::npos) {
            state.SkipWithError("the plugins' tools were not offered: was the trust record not taken?");
            break;
        }
        state.SetIterationTime(ours.back() / 1e3);
    }
    state.counters["first_request_ms"] = median(ours);
    state.counters["empty_project_ms"] = median(baseline);
    state.counters["ratio"] = median(baseline) > 0 ? median(ours) / median(baseline) : 0;
}
BENCHMARK(BM_FirstRequestWithLocalState)
    ->ArgName("state")
    ->Arg(0)
    ->Arg(kMemory)
    ->Arg(kTasks)
    ->Arg(kFailureLog)
    ->Arg(kPlugins)
    ->Arg(kMemory | kTasks | kFailureLog | kPlugins)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRuns);

// A git project trusted through its `.orvik.toml` [env] table, holding a plugin whose folder has
// 5,000 tracked files and a command tool, committed; enabled when `enabled` says so. The trust
// is recorded as a terminal's "yes" would record it.
void plant_trusted_git_project(const std::filesystem::path& project, bool enabled) {
    namespace fs = std::filesystem;
    std::ofstream(orvik::places::project_config_file(project)) << "[env]\nBENCH_PROJECT = \"1\"\n";
    std::ofstream(project / ".gitignore") << "home/\n";
    const auto plugins = project / orvik::places::project_plugins_relative();
    {
        const auto root = plugins / "installed" / "big@bench";
        fs::create_directories(root / "tools");
        fs::create_directories(root / "bin");
        std::ofstream(root / "plugin.json") << R"({"name":"big","tools":["tools/run.json"]})";
        std::ofstream(root / "tools/run.json")
            << R"({"name":"big_run","description":"Runs the checks","inputSchema":{"type":"object"},"command":"bin/run.sh"})";
        std::ofstream(root / "bin/run.sh") << "#!/bin/sh\necho big\n";
        fs::permissions(root / "bin/run.sh", fs::perms::owner_exec, fs::perm_options::add);
        for (int i = 0; i < 5000; ++i) {
            const auto dir = root / "lib" / ("m" + std::to_string(i / 100));
            if (i % 100 == 0) fs::create_directories(dir);
            std::ofstream(dir / ("f" + std::to_string(i) + ".py")) << "VALUE = " << i << "\n";
        }
        if (enabled) std::ofstream(plugins / "plugin_state.json") << R"({"plugins":{"big@bench":"enabled"}})";
    }
    const std::string setup = "cd '" + project.string() +
                              "' && git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm one";
    if (std::system(setup.c_str()) != 0) std::abort();
    const auto root = fs::canonical(project);
    auto loaded = orvik::config::load_project_config(root);
    if (!loaded) std::abort();
    std::vector<orvik::trust::TrustSubject> subjects;
    if (auto subject = orvik::trust::project_config_subject(orvik::places::project_config_file(root), std::nullopt, *loaded,
                                                                  orvik::frontend::builtin_tool_names()))
        subjects.push_back(std::move(*subject));
    if (enabled)
        for (auto& subject : orvik::plugin::plugin_trust_subjects(plugins)) subjects.push_back(std::move(subject));
    const auto data_home = project / "home/.local";
    fs::create_directories(data_home / "orvik");
    if (!orvik::trust::record_trust(data_home / "orvik" / "trusted-projects.json", root,
                                    orvik::trust::fingerprint(subjects)))
        std::abort();
}

// Start to the first request in a trusted git project with an enabled plugin of 5,000 files
// that have not changed since the trust (their digests and git's listing of the folder
// cached), and in the same project with the plugin not enabled (its files still in the
// repository, whose git status reads them), run alternately. A run of each first fills the
// caches, once the files are old enough for their time stamps to be kept.
void BM_FirstRequestWithLargeTrustedPlugin(benchmark::State& state) {
    const char* binary = orvik_binary(state);
    if (!binary) return;
    orvik::test::LoopbackServer server;
    std::atomic<std::int64_t> first_request_ns{0};
    std::string first_body;
    script_read_then_answer(server, first_request_ns, &first_body);
    Workspace without(server.base_url(), "trusted-git");
    Workspace with(server.base_url(), "trusted-git-plugin");
    plant_trusted_git_project(without.dir, false);
    plant_trusted_git_project(with.dir, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto first_request = [&](Workspace& ws) {
        first_request_ns = 0;
        const auto start = Clock::now();
        const bool ok = finished_ok(spawn({binary, "what do the notes say"}, ws.envp, ws.dir.string(), false).pid);
        return ok ? ms_since(start, first_request_ns.load()) : -1.0;
    };
    if (first_request(without) < 0 || first_request(with) < 0 || first_body.find("big_run") == std::string::npos) {
        state.SkipWithError("the plugin's tool was not offered: was the trust record not taken?");
        return;
    }
    std::vector<double> ours, baseline;
    for (auto _ : state) {
        baseline.push_back(first_request(without));
        ours.push_back(first_request(with));
        if (baseline.back() < 0 || ours.back() < 0) {
            state.SkipWithError("orvik failed");
            break;
        }
        state.SetIterationTime(ours.back() / 1e3);
    }
    state.counters["first_request_ms"] = median(ours);
    state.counters["not_enabled_ms"] = median(baseline);
    state.counters["plugin_ms"] = median(ours) - median(baseline);
}
BENCHMARK(BM_FirstRequestWithLargeTrustedPlugin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// A three-request one-shot run (Read, a shell command, the answer) with stdout on a pipe: from
// the answer reaching stdout, and from the last request arriving, to the process's exit, and
// from the last request to the answer on stdout (which must not wait for the end-of-run work).
void BM_EndOfRun(benchmark::State& state) {
    const char* binary = orvik_binary(state);
    if (!binary) return;
    orvik::test::LoopbackServer server;
    std::atomic<std::int64_t> last_request_ns{0};
    server.set_handler([&](const orvik::test::RecordedRequest& request) {
        last_request_ns = Clock::now().time_since_epoch().count();
        if (request.body.find("call_2") != std::string::npos)
            return orvik::test::ScriptedResponse::sse(
                {sse::Body().text("The notes say hello.").finish("stop").usage(1100, 8).done().str()});
        if (request.body.find("call_1") != std::string::npos)
            return tool_call_reply("call_2", "Bash", R"({"command":"echo done"})", 1000);
        return tool_call_reply("call_1", "Read", R"({"file_path":"notes.txt"})", 900);
    });
    Workspace ws(server.base_url(), "endofrun");
    std::vector<double> after_answer, after_last_request, request_to_answer, total;
    for (auto _ : state) {
        const auto start = Clock::now();
        const Child child = spawn({binary, "what do the notes say"}, ws.envp, ws.dir.string(), true);
        ::close(child.in);
        std::string seen;
        char buf[4096];
        Clock::time_point answered{};
        for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) {
            seen.append(buf, std::size_t(n));
            if (answered == Clock::time_point{} && seen.find("The notes say hello.") != std::string::npos)
                answered = Clock::now();
        }
        ::close(child.out);
        const bool ok = finished_ok(child.pid);
        const auto end = Clock::now();
        if (!ok || answered == Clock::time_point{}) {
            state.SkipWithError("the run gave no answer on stdout");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        after_answer.push_back(std::chrono::duration<double, std::milli>(end - answered).count());
        after_last_request.push_back(double(end.time_since_epoch().count() - last_request_ns.load()) / 1e6);
        request_to_answer.push_back(double(answered.time_since_epoch().count() - last_request_ns.load()) / 1e6);
        total.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    state.counters["answer_to_exit_ms"] = median(after_answer);
    state.counters["last_request_to_exit_ms"] = median(after_last_request);
    state.counters["last_request_to_answer_ms"] = median(request_to_answer);
    state.counters["run_ms"] = median(total);
}
BENCHMARK(BM_EndOfRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// A folder of links to every program in /usr/bin but bwrap: as the whole PATH, orvik finds no
// sandbox and runs what it would confine without one. Empty when it cannot be made.
std::filesystem::path no_sandbox_folder(const std::string& name) {
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder, ec);
    if (ec) return {};
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin", ec)) {
        if (entry.path().filename() == "bwrap") continue;
        std::filesystem::create_symlink(entry.path(), folder / entry.path().filename(), ec);
        if (ec) return {};
    }
    return ec ? std::filesystem::path() : folder;
}

// The stand-in git that records when the real one exited, copied into a folder of its own
// outside the repository (its status would show it otherwise); empty when it is not built.
// What it records must leave the process, so orvik runs it without a sandbox.
std::filesystem::path stamping_git_folder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto wrapper = self.parent_path() / "git_exit_stamp";
    const auto folder = no_sandbox_folder("orvik-bench-gitstamp");
    if (folder.empty()) return {};
    // The link to the real git goes first: copying over it would write through it.
    std::filesystem::remove(folder / "git", ec);
    if (ec || !std::filesystem::copy_file(wrapper, folder / "git", ec)) return {};
    return folder;
}

// `envp` with PATH set to `path`.
std::vector<std::string> with_path(const std::vector<std::string>& env_text, const std::string& path) {
    std::vector<std::string> out = env_text;
    for (auto& e : out)
        if (e.starts_with("PATH=")) e = "PATH=" + path;
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& text) {
    std::vector<char*> out;
    for (auto& e : text) out.push_back(e.data());
    out.push_back(nullptr);
    return out;
}

// When the last `git status` that the stand-in ran exited, in steady-clock ns; 0 if none did.
std::int64_t last_git_status_exit_ns(const std::filesystem::path& folder) {
    std::ifstream log(folder / "exits");
    std::int64_t at = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find(" status") != std::string::npos) at = std::atoll(line.c_str());
    return at;
}

// Inside a git repository (50 files, 5 of them changed) the first request carries git status's
// output, so it can leave no sooner than orvik's own git status returns. Reported: how long
// after that return it leaves (a stand-in git on PATH records the moment; a run of its own, as
// the stand-in's fork makes git start later), and how much later than `git status` run alone
// from the same fork it leaves, which also counts orvik's own start before git can begin. The
// project is untrusted, so its git status runs in the sandbox: the same first request without
// one is reported beside it, and the difference, and the same project trusted (untrusted over
// trusted: the review's own git processes and the sandbox together).
void BM_FirstRequestInGitRepository(benchmark::State& state) {
    const char* binary = orvik_binary(state);
    if (!binary) return;
    orvik::test::LoopbackServer server;
    std::atomic<std::int64_t> first_request_ns{0};
    script_read_then_answer(server, first_request_ns);
    Workspace ws(server.base_url(), "git");
    const auto stamp_folder = stamping_git_folder();
    if (stamp_folder.empty()) {
        state.SkipWithError("could not set up the stand-in git (git_exit_stamp beside this benchmark)");
        return;
    }
    std::vector<std::string> stamped_text = with_path(ws.env_text, stamp_folder.string());
    std::vector<char*> stamped_envp = pointers(stamped_text);
    // The untrusted project's git status runs in the sandbox; the same start without one beside it.
    const auto bare_folder = no_sandbox_folder("orvik-bench-nosandbox");
    std::vector<std::string> bare_text = with_path(ws.env_text, bare_folder.string());
    std::vector<char*> bare_envp = pointers(bare_text);
    // Side by side, the same project trusted: its git review and status run unguarded, unsandboxed.
    std::vector<std::string> trusted_text = ws.env_text;
    trusted_text.push_back("ORVIK_TRUST_PROJECT=1");
    std::vector<char*> trusted_envp = pointers(trusted_text);
    for (int i = 0; i < 50; ++i) std::ofstream(ws.dir / ("file" + std::to_string(i) + ".txt")) << "line " << i << "\n";
    const std::string repo = ws.dir.string();
    const std::string setup = "cd '" + repo +
                              "' && git init -q && git add -A && git -c user.name=b -c user.email=b@b "
                              "commit -qm one && for i in 0 1 2 3 4; do echo more >> file$i.txt; done";
    if (std::system(setup.c_str()) != 0) {
        state.SkipWithError("could not make the git repository");
        return;
    }
    std::vector<double> first, first_bare, first_trusted, git, after, after_return;
    for (auto _ : state) {
        const auto git_start = Clock::now();
        if (!finished_ok(spawn({"/usr/bin/git", "status", "--short"}, ws.envp, repo, false).pid)) {
            state.SkipWithError("git status failed");
            break;
        }
        const double git_ms = std::chrono::duration<double, std::milli>(Clock::now() - git_start).count();
        first_request_ns = 0;
        const auto start = Clock::now();
        if (!finished_ok(spawn({binary, "what do the notes say"}, ws.envp, repo, false).pid)) {
            state.SkipWithError("orvik failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        first.push_back(ms_since(start, first_request_ns.load()));
        git.push_back(git_ms);
        after.push_back(first.back() - git_ms);

        first_request_ns = 0;
        const auto bare_start = Clock::now();
        if (!finished_ok(spawn({binary, "what do the notes say"}, bare_envp, repo, false).pid)) {
            state.SkipWithError("orvik failed without a sandbox");
            break;
        }
        first_bare.push_back(ms_since(bare_start, first_request_ns.load()));

        first_request_ns = 0;
        const auto trusted_start = Clock::now();
        if (!finished_ok(spawn({binary, "what do the notes say"}, trusted_envp, repo, false).pid)) {
            state.SkipWithError("orvik failed trusted");
            break;
        }
        first_trusted.push_back(ms_since(trusted_start, first_request_ns.load()));

        std::filesystem::remove(stamp_folder / "exits");
        first_request_ns = 0;
        if (!finished_ok(spawn({binary, "what do the notes say"}, stamped_envp, repo, false).pid)) {
            state.SkipWithError("orvik failed with the stand-in git");
            break;
        }
        const std::int64_t returned_ns = last_git_status_exit_ns(stamp_folder);
        if (returned_ns == 0) {
            state.SkipWithError("orvik ran no git status");
            break;
        }
        after_return.push_back(double(first_request_ns.load() - returned_ns) / 1e6);
    }
    std::filesystem::remove_all(stamp_folder);
    std::filesystem::remove_all(bare_folder);
    state.counters["first_request_ms"] = median(first);
    state.counters["first_request_unsandboxed_ms"] = median(first_bare);
    state.counters["sandbox_ms"] = median(first) - median(first_bare);
    state.counters["first_request_trusted_ms"] = median(first_trusted);
    state.counters["untrusted_over_trusted"] = median(first) / median(first_trusted);
    state.counters["git_status_ms"] = median(git);
    state.counters["after_git_status_ms"] = median(after);
    state.counters["after_git_returns_ms"] = median(after_return);
}
BENCHMARK(BM_FirstRequestInGitRepository)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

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
        const std::string command = R"({"cmd":"run","prompt":"say hello"})"
                                    "\n";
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
