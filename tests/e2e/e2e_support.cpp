// Helpers of the end-to-end tests.
#include "e2e_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/sse_script.hpp"

namespace orvik::e2e {
namespace {

// Starts the binary with the project's folder and environment for Daemon. Standard error is
// discarded, because nobody reads it and a full pipe there would block the daemon.
platform::ChildProcess spawn_daemon(const Project& project, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.argv = {ORVIK_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = project.where();
    options.env = project.env;
    options.keep_secrets = true;
    options.stdin_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Null;
    auto child = platform::ChildProcess::try_spawn(options);
    // Throws instead of recording a failure: the Daemon constructor initialises its child from
    // this result and has no state for "not started".
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
}

}  // namespace

// Overwrites whatever the environment copied from the test process held under these names.
// NO_PROXY keeps an inherited proxy setting from diverting requests meant for the loopback server.
void Project::use_server(const test::LoopbackServer& server) {
    env["ORVIK_DEEPSEEK_BASE_URL"] = server.base_url();
    env["DEEPSEEK_API_KEY"] = "sk-e2e";
    env["ORVIK_PROVIDER"] = "deepseek";
    env["NO_PROXY"] = "127.0.0.1,localhost";
}

// When the binary cannot be run, the failure is recorded and a default Finished comes back, whose
// status of -1 makes a caller's check for 0 fail too.
Finished run_orvik(const Project& project, const std::vector<std::string>& args, std::string_view input) {
    std::vector<std::string> argv{ORVIK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::CaptureOptions options;
    options.cwd = project.where();
    options.env = project.env;
    options.keep_secrets = true;
    // Generous: a sanitizer build on a busy machine runs a long script slowly; a hang still ends.
    options.timeout = std::chrono::seconds(120);
    // Empty input leaves stdin_data unset rather than set to an empty string.
    if (!input.empty()) options.stdin_data = std::string(input);
    auto captured = platform::run_and_capture(argv, options);
    if (!captured) {
        ADD_FAILURE() << captured.error().message;
        return {};
    }
    return {captured->exit_code, captured->stdout_data, captured->stderr_data};
}

Finished run_orvik_read_late(const Project& project, const std::vector<std::string>& args, std::string_view input,
                             bool merged, std::chrono::milliseconds late) {
    // Input comes from a file, not a pipe, so the child can read all of it while this process
    // sleeps. The file and `.late-stderr` both land in the project folder, where the run can see
    // them.
    const auto in_path = project.dir.write(".late-stdin", input);
    const auto err_path = project.dir.path() / ".late-stderr";
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes at 1 and
    // 2 lack that flag and survive. O_NONBLOCK, set next, belongs to the shared open pipe end, so
    // it does carry over to those copies, while the read end here stays blocking.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return {};
    }
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
    // The child performs these actions in the order they are added, so the files are opened before
    // the working directory changes.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Both branches fill descriptor 2: a second copy of the pipe end, or a file read back after
    // the child has exited.
    if (merged)
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    else
        ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addchdir_np(&actions, project.where().c_str());
    // The strings are complete before any pointer into them is taken: a later push_back could move
    // them and leave `argv` dangling. The same holds for `env_text` and `envp` below.
    std::vector<std::string> argv_text{ORVIK_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : project.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno. The write end is
    // closed right afterwards, since the read loop would never see end of file while this process
    // still held it.
    const int spawned = ::posix_spawn(&pid, ORVIK_BINARY, &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "posix_spawn failed: " << spawned;
        return {};
    }
    // During this pause nobody drains the pipe, so a child with enough output fills it and its
    // further writes fail with EAGAIN instead of blocking.
    std::this_thread::sleep_for(late);
    Finished finished;
    char buffer[65536];
    // Zero means every write end is closed. An interrupted read is retried; any other error ends
    // the loop with the output gathered so far.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        finished.out.append(buffer, std::size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, the same value as one that never started.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after waitpid, when the child has finished writing the file.
    if (!merged) {
        std::ifstream err(err_path);
        finished.err.assign(std::istreambuf_iterator<char>(err), {});
    }
    return finished;
}

test::ScriptedResponse reply_text(std::string_view text, std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
    return test::ScriptedResponse::sse(
        {test::sse::Body().text(text).finish("stop").usage(prompt_tokens, completion_tokens).done().str()});
}

// `arguments` is JSON already turned into text, so callers pass the result of dump(); reply_calls
// takes JSON values and does that itself.
test::ScriptedResponse reply_tool_call(std::string_view id, std::string_view name, std::string_view arguments) {
    return test::ScriptedResponse::sse({test::sse::Body()
                                            .tool_call(0, std::string(id), std::string(name), std::string(arguments))
                                            .finish("tool_calls")
                                            .usage(500, 20)
                                            .done()
                                            .str()});
}

test::ScriptedResponse reply_calls(const std::vector<Call>& calls) {
    // One body collects all the calls, each under its own index, so the client can tell them apart
    // within a single reply.
    test::sse::Body body;
    for (std::size_t i = 0; i < calls.size(); ++i)
        body.tool_call(static_cast<std::int64_t>(i), calls[i].id, calls[i].name, calls[i].arguments.dump());
    return test::ScriptedResponse::sse({body.finish("tool_calls").usage(500, 20).done().str()});
}

Daemon::Daemon(const Project& project, std::vector<std::string> args)
    : child_(spawn_daemon(project, std::move(args))) {}

// A pipe may take only part of the text, so the loop drops what was written and goes on. A failed
// write returns silently; the caller notices when the expected output line does not come.
void Daemon::send(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(child_.stdin_pipe().get(), text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(std::size_t(n));
    }
}

// The daemon sees end of input, on which a test can then expect it to exit by itself.
void Daemon::close_input() { child_.stdin_pipe().reset(); }

void Daemon::close_output() { child_.stdout_pipe().reset(); }

// Takes one line from `buffer_`, reading more only while no line feed is there. Bytes after the
// line feed stay for the next call, so several lines arriving in one read are not lost.
std::string Daemon::line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searched only where new bytes came: a line may be many megabytes.
    std::size_t searched = 0;
    // With "ab" buffered, `searched` becomes 2; if "c\nd" then arrives, the search starts at 2 and
    // finds the line feed at 3. The call returns "abc" and keeps "d".
    while (buffer_.find('\n', searched) == std::string::npos) {
        searched = buffer_.size();
        // Worked out anew on each pass, so the time-out covers the whole line and not each chunk
        // of it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
        // A time-out or an interrupted poll goes round again, and the deadline check above decides
        // whether to give up.
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char chunk[1 << 16];
        const ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
        if (n <= 0) return {};
        buffer_.append(chunk, std::size_t(n));
    }
    const std::size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
}

// An empty result from line() ends the wait with a recorded failure, so a blank output line counts
// the same as a time-out. The lines read so far are still returned, and callers have to cope with
// an empty list.
std::vector<std::string> Daemon::lines_until(std::string_view needle, std::chrono::milliseconds per_line) {
    std::vector<std::string> lines;
    while (true) {
        std::string next = line(per_line);
        if (next.empty()) {
            ADD_FAILURE() << "no line with " << needle;
            return lines;
        }
        lines.push_back(next);
        if (next.find(needle) != std::string::npos) return lines;
    }
}

// Each tool message's content is a string that itself holds JSON, hence the second parse; content
// that is not JSON throws. If an id occurs twice, the later message wins.
std::map<std::string, nlohmann::json> tool_results(const test::RecordedRequest& request) {
    std::map<std::string, nlohmann::json> out;
    const auto body = nlohmann::json::parse(request.body);  // kept alive while its messages are read
    for (const auto& message : body["messages"])
        if (message["role"] == "tool")
            out[message["tool_call_id"]] = nlohmann::json::parse(message["content"].get<std::string>());
    return out;
}

std::string from_end(const std::vector<std::string>& lines, std::size_t n) {
    // For three lines, n = 0 gives index 2 and n = 2 gives index 0. The size check comes first
    // because the unsigned subtraction would wrap round for a larger n.
    return n < lines.size() ? lines[lines.size() - 1 - n] : std::string();
}

std::string first(const std::vector<std::string>& lines) { return lines.empty() ? std::string() : lines.front(); }

void Daemon::signal(int signal) { ::kill(child_.pid(), signal); }

// Waits up to ten seconds; any outcome other than an ordinary exit gives -1.
int Daemon::wait_exit() {
    auto outcome = child_.wait({}, std::chrono::seconds(10));
    if (auto* exited = std::get_if<platform::ChildExited>(&outcome)) return exited->exit_code;
    return -1;
}

void run_and_deny(Daemon& daemon, std::initializer_list<DeniedRun> runs) {
    for (const auto& [prompt, reason] : runs) {
        // The prompt is pasted into the JSON as it is, so it must not contain quotes, backslashes
        // or line breaks.
        daemon.send(std::string(R"({"cmd":"run","prompt":")") + std::string(prompt) + "\"}\n");
        auto lines = daemon.lines_until("_approval_required");
        EXPECT_NE(lines.back().find(reason), std::string::npos) << lines.back();
        daemon.send(R"({"cmd":"_approve","decision":"no"})"
                    "\n");
        // Reading up to the turn's end keeps its remaining lines from being taken for the next
        // prompt's.
        daemon.lines_until(R"("type":"_done")");
    }
}

std::string all_bodies(const test::LoopbackServer& server) {
    std::string bodies;
    // Joined without a separator: good for searching, not for parsing.
    for (const auto& request : server.requests()) bodies += request.body;
    return bodies;
}

}  // namespace orvik::e2e
