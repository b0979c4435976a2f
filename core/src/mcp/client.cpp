#include "mcp/client.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "json/member.hpp"
#include "json/strict_reader.hpp"
#include "json/writer.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/stop_fd.hpp"
#include "util/ascii.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/syscalls.hpp"
#include "util/utf8.hpp"

namespace orvik::mcp {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStderrTailBytes = 8192;
constexpr std::size_t kMaxToolPages = 100;
// How long a dropped client lets its server leave on its own after stdin closes.
constexpr std::chrono::milliseconds kExitGrace{500};
// The most an answer to one of the server's own requests may wait for the pipe.
constexpr std::chrono::seconds kReplyWriteLimit{5};

std::atomic<std::uint64_t> g_next_id{1};

AgentError failure(std::string message) { return AgentError::tool_execution(std::string(kClientToolName), std::move(message)); }

int poll_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

enum class WriteStatus { Done, TimedOut, Stopped, Failed };

// Writes all of `text` to a non-blocking pipe, waiting for room until the deadline or a stop.
WriteStatus write_fully(int fd, std::string_view text, Clock::time_point deadline, std::stop_token stop,
                        int& error) {
    platform::StopFd stop_fd(stop);
    WriteStatus gave_up = WriteStatus::Done;
    const auto wait_for_room = [&] {
        if (stop.stop_requested()) gave_up = WriteStatus::Stopped;
        else if (Clock::now() >= deadline) gave_up = WriteStatus::TimedOut;
        if (gave_up != WriteStatus::Done) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd.fd(), POLLIN, 0}};
        const int slice = stop_fd.fd() < 0 && stop.stop_possible() ? 50 : -1;
        int wait = poll_ms(deadline);
        if (slice >= 0) wait = std::min(wait, slice);
        if (util::sys::poll(fds, stop_fd.fd() < 0 ? 1 : 2, wait) < 0 && errno != EINTR) {
            error = errno;
            gave_up = WriteStatus::Failed;
            return false;
        }
        return true;
    };
    switch (util::write_all_nonblocking(fd, text, false, wait_for_room, error)) {
        case util::FullWrite::Done: return WriteStatus::Done;
        case util::FullWrite::GaveUp: return gave_up;
        case util::FullWrite::Failed: break;
    }
    return WriteStatus::Failed;
}

// The reply to a request the server sent us: we serve nothing but ping.
json reply_to_server_request(const json& message) {
    json reply = {{"id", message["id"]}, {"jsonrpc", "2.0"}};
    const json* method = orvik::json::find_member(message, "method");
    if (method && method->is_string() && *method == "ping") {
        reply["result"] = json::object();
    } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    return reply;
}

}  // namespace

std::uint64_t next_request_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

// The started server: process, writer, the reader thread's queue and the exchange slot.
struct McpClient::Connection {
    std::optional<platform::ChildProcess> child;

    std::mutex write_mutex;
    util::UniqueFd stdin_fd;

    std::mutex queue_mutex;
    std::condition_variable_any queue_cv;
    std::deque<std::string> lines;
    std::size_t queued_bytes = 0;
    bool eof = false;
    std::optional<std::string> read_error;
    std::string stderr_tail;

    std::mutex exchange_mutex;
    std::condition_variable_any exchange_cv;
    bool busy = false;

    // Last member: joined before the rest is destroyed.
    std::jthread reader;

    // Writes one line under the writer lock; the text of the failure, if any.
    std::optional<std::string> write_line(const std::string& text, Clock::time_point deadline, std::stop_token stop,
                                          bool& timed_out) {
        std::lock_guard lock(write_mutex);
        if (!stdin_fd) return "MCP client not connected (no stdin)";
        int error = 0;
        switch (write_fully(stdin_fd.get(), text + "\n", deadline, stop, error)) {
            case WriteStatus::Done:
                return std::nullopt;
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

    void close_stdin() {
        std::lock_guard lock(write_mutex);
        stdin_fd.reset();
    }

    void take_line(std::string line, std::stop_token stop) {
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
        queued_bytes += line.size();
        lines.push_back(std::move(line));
        queue_cv.notify_all();
    }

    bool queue_is_full() {
        std::lock_guard lock(queue_mutex);
        return queued_bytes >= kMaxQueuedBytes;
    }

    void finish(std::optional<std::string> error) {
        std::lock_guard lock(queue_mutex);
        eof = true;
        read_error = std::move(error);
        queue_cv.notify_all();
    }

    void keep_stderr(std::string_view chunk) {
        std::lock_guard lock(queue_mutex);
        stderr_tail.append(chunk);
        if (stderr_tail.size() > kStderrTailBytes) {
            auto cut = stderr_tail.size() - kStderrTailBytes;
            while (cut < stderr_tail.size() && (static_cast<unsigned char>(stderr_tail[cut]) & 0xC0) == 0x80) ++cut;
            stderr_tail.erase(0, cut);
        }
    }

    void read_loop(std::stop_token stop, util::UniqueFd out, util::UniqueFd err) {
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
            if (util::sys::poll(fds, count, stop_fd.fd() >= 0 && !paused ? -1 : 20) < 0 && errno != EINTR) {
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
                    for (auto nl = partial.find('\n', searched); nl != std::string::npos;
                         nl = partial.find('\n', start)) {
                        take_line(partial.substr(start, nl + 1 - start), stop);
                        start = nl + 1;
                    }
                    partial.erase(0, start);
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
        if (out) finish(std::nullopt);
    }

    // Claims the exchange for one request; false when stopped or out of time first.
    bool claim(Clock::time_point deadline, std::stop_token stop) {
        std::unique_lock lock(exchange_mutex);
        if (!exchange_cv.wait_until(lock, stop, deadline, [&] { return !busy; })) return false;
        busy = true;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(exchange_mutex);
            busy = false;
        }
        exchange_cv.notify_one();
    }
};

McpClient::McpClient(McpServerConfig config) : config_(std::move(config)) {}

McpClient::~McpClient() {
    if (!connection_) return;
    connection_->close_stdin();
    if (connection_->child) (void)connection_->child->wait({}, kExitGrace);
    connection_->reader.request_stop();
    if (connection_->reader.joinable()) connection_->reader.join();
    // The child's destructor then kills whatever of its group is left.
}

Result<void> McpClient::connect(std::stop_token stop) {
    platform::EnvMap env = platform::current_env();
    for (const auto& [name, value] : config_.env) env[name] = value;
    platform::SpawnOptions options{.argv = {config_.command},
                                   .cwd = config_.cwd ? std::optional<std::filesystem::path>(*config_.cwd)
                                                      : std::nullopt,
                                   .env = std::move(env),
                                   .stdin_mode = platform::Stdio::Pipe,
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
    options.argv.insert(options.argv.end(), config_.args.begin(), config_.args.end());
    auto spawned = platform::ChildProcess::try_spawn(options);
    if (!spawned) {
        return std::unexpected(
            failure("failed to spawn MCP server '" + config_.command + "': " + spawned.error().cause));
    }
    if (!spawned->stdin_pipe()) return std::unexpected(failure("failed to open child stdin"));
    if (!spawned->stdout_pipe()) return std::unexpected(failure("failed to open child stdout"));

    // A second connect replaces (and closes) everything of the first.
    if (connection_) {
        McpClient old(config_);
        old.connection_ = std::move(connection_);
    }
    auto connection = std::make_shared<Connection>();
    connection->stdin_fd = std::move(spawned->stdin_pipe());
    util::sys::set_nonblocking(connection->stdin_fd.get());
    auto out = std::move(spawned->stdout_pipe());
    auto err = std::move(spawned->stderr_pipe());
    connection->child.emplace(std::move(*spawned));
    Connection* raw = connection.get();
    connection->reader = std::jthread([raw, out = std::move(out), err = std::move(err)](std::stop_token token) mutable {
        // The reader must not end the process: a throw (out of memory on a
        // flood of output) ends the connection instead.
        try {
            raw->read_loop(std::move(token), std::move(out), std::move(err));
        } catch (const std::exception& e) {
            try {
                raw->finish(std::string("reading the server's output: ") + e.what());
            } catch (...) {
            }
        }
    });
    connection_ = std::move(connection);

    json init_params = {{"capabilities", json::object()},
                        {"clientInfo", {{"name", "orvik-agent"}, {"version", "0.1.0"}}},
                        {"protocolVersion", "2024-11-05"}};
    if (auto initialized = request("initialize", std::move(init_params), stop); !initialized) {
        return std::unexpected(initialized.error());
    }
    notify("notifications/initialized", json::object());

    std::vector<McpToolInfo> listed;
    json params = json::object();
    for (std::size_t page = 0; page < kMaxToolPages; ++page) {
        auto result = request("tools/list", params, stop);
        if (!result) return std::unexpected(result.error());
        auto tools = parse_tool_list(*result);
        listed.insert(listed.end(), std::make_move_iterator(tools.begin()), std::make_move_iterator(tools.end()));
        const json* cursor = orvik::json::find_member(*result, "nextCursor");
        if (!cursor || !cursor->is_string() || cursor->get_ref<const std::string&>().empty()) break;
        params = {{"cursor", *cursor}};
    }
    std::lock_guard lock(tools_mutex_);
    tools_ = std::move(listed);
    return {};
}

Result<json> McpClient::request(std::string_view method, json params, std::stop_token stop) {
    const std::uint64_t id = next_request_id();
    const std::string text =
        orvik::json::dump(json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}});
    if (!connection_) return std::unexpected(failure("MCP client not connected (no stdin)"));
    Connection& c = *connection_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
    const auto timed_out = [&] {
        return std::unexpected(failure("MCP server did not answer '" + std::string(method) + "' within " +
                                       std::to_string(config_.timeout_ms) + "ms"));
    };
    if (!c.claim(deadline, stop)) {
        if (stop.stop_requested()) return std::unexpected(failure("MCP request stopped"));
        return timed_out();
    }
    struct Release {
        Connection& c;
        ~Release() { c.release(); }
    } release{c};

    bool write_timed_out = false;
    if (auto error = c.write_line(text, deadline, stop, write_timed_out)) {
        if (write_timed_out) return timed_out();
        return std::unexpected(failure(*error));
    }

    for (;;) {
        std::string line;
        {
            std::unique_lock lock(c.queue_mutex);
            if (!c.queue_cv.wait_until(lock, stop, deadline, [&] { return !c.lines.empty() || c.eof; })) {
                if (stop.stop_requested()) return std::unexpected(failure("MCP request stopped"));
                return timed_out();
            }
            if (c.lines.empty()) {
                if (c.read_error) return std::unexpected(failure("read from MCP server stdout failed: " + *c.read_error));
                return std::unexpected(failure("MCP server returned empty response"));
            }
            line = std::move(c.lines.front());
            c.lines.pop_front();
            c.queued_bytes -= line.size();
        }
        if (auto answer = read_answer_line(line, id)) return std::move(*answer);
    }
}

void McpClient::notify(std::string_view method, json params) {
    if (!connection_) return;
    const std::string text = orvik::json::dump(json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}});
    bool timed_out = false;
    (void)connection_->write_line(text, Clock::now() + std::chrono::milliseconds(config_.timeout_ms), {}, timed_out);
}

std::vector<McpToolInfo> McpClient::tools() const {
    std::lock_guard lock(tools_mutex_);
    return tools_;
}

Result<json> McpClient::call_tool(std::string_view name, json arguments, std::stop_token stop) {
    return request("tools/call", json{{"arguments", std::move(arguments)}, {"name", std::string(name)}}, std::move(stop));
}

std::string McpClient::stderr_tail() const {
    if (!connection_) return {};
    std::lock_guard lock(connection_->queue_mutex);
    return connection_->stderr_tail;
}

std::optional<ServerMessage> read_server_message(std::string_view line) {
    // Most lines are answers: only parse twice what may be a message of the server.
    if (line.find("\"method\"") == std::string_view::npos) return std::nullopt;
    auto message = orvik::json::parse_strict(line);
    if (!message || !message->is_object() || !message->contains("method")) return std::nullopt;
    if (!message->contains("id")) return ServerMessage{};
    return ServerMessage{reply_to_server_request(*message)};
}

std::optional<Result<json>> read_answer_line(std::string_view line, std::uint64_t id) {
    if (!util::is_valid_utf8(line)) {
        return std::unexpected(failure("read from MCP server stdout failed: stream did not contain valid UTF-8"));
    }
    const std::string_view trimmed = util::trim_ascii_space(line);
    if (trimmed.empty()) return std::unexpected(failure("MCP server returned empty response"));
    auto message = orvik::json::parse_strict(trimmed);
    if (!message) return std::unexpected(failure("parse MCP server response failed: " + message.error().to_string()));
    if (!message->is_object() || message->contains("method")) return std::nullopt;
    const auto found = message->find("id");
    if (found == message->end() || *found != json(id)) return std::nullopt;
    if (const auto error = message->find("error"); error != message->end()) {
        std::int64_t code = 0;
        std::string text_part = "unknown";
        if (error->is_object()) {
            const json* code_value = orvik::json::find_member(*error, "code");
            if (code_value && code_value->is_number_integer() &&
                (!code_value->is_number_unsigned() ||
                 code_value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
                code = code_value->get<std::int64_t>();
            }
            const json* message_value = orvik::json::find_member(*error, "message");
            if (message_value && message_value->is_string()) text_part = message_value->get<std::string>();
        }
        return std::unexpected(failure("MCP error (code " + std::to_string(code) + "): " + text_part));
    }
    const auto result = message->find("result");
    return result == message->end() ? json(nullptr) : std::move(*result);
}

std::vector<McpToolInfo> parse_tool_list(const json& result) {
    std::vector<McpToolInfo> tools;
    const json* list = orvik::json::find_member(result, "tools");
    if (!list || !list->is_array()) return tools;
    for (const auto& element : *list) {
        McpToolInfo tool{{}, {}, json{{"type", "object"}}};
        if (element.is_object()) {
            if (auto name = element.find("name"); name != element.end() && name->is_string()) tool.name = *name;
            if (auto text = element.find("description"); text != element.end() && text->is_string())
                tool.description = *text;
            if (auto schema = element.find("inputSchema"); schema != element.end()) tool.input_schema = *schema;
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

}  // namespace orvik::mcp
