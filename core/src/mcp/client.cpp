// The MCP client: starts its server, runs the handshake and the tool listing, and sends one request at a time.
#include "mcp/client.hpp"

#include <atomic>
#include <chrono>

#include "json/member.hpp"
#include "json/writer.hpp"
#include "mcp/client_support.hpp"
#include "mcp/connection.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/syscalls.hpp"

namespace orvik::mcp {

namespace {

using nlohmann::json;

// Bounds the listing for a server that returns a new cursor every time: after 100 pages connect()
// keeps the tools it has and still succeeds.
constexpr std::size_t kMaxToolPages = 100;
// How long a dropped client lets its server leave on its own after stdin closes.
constexpr std::chrono::milliseconds kExitGrace{500};

std::atomic<std::uint64_t> g_next_id{1};

}  // namespace

// Only uniqueness matters and no other data is published through the counter, so relaxed ordering
// is enough. Clients share the sequence, so the ids of one client rise but may have gaps.
std::uint64_t next_request_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

McpClient::McpClient(McpServerConfig config) : config_(std::move(config)) {}

// The order matters. Closing stdin tells the server to leave, and the wait gives it up to 500 ms
// to do so. The reader is stopped only afterwards, so it can go on reading while the server shuts
// down, and it is joined before the connection is freed because its thread works through a raw
// pointer to it.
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
    // Laid over the inherited environment, so a name present in both takes the configured value.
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
    // A failure up to this point returns before the old connection is touched, so an earlier
    // server stays usable when the new one cannot be started.
    if (!spawned->stdin_pipe()) return std::unexpected(failure("failed to open child stdin"));
    if (!spawned->stdout_pipe()) return std::unexpected(failure("failed to open child stdout"));

    // A second connect replaces (and closes) everything of the first.
    if (connection_) {
        // The temporary client takes over the old connection, and its destructor runs the full
        // shutdown at the end of this block, before the new connection is installed.
        McpClient old(config_);
        old.connection_ = std::move(connection_);
    }
    auto connection = std::make_shared<Connection>();
    connection->stdin_fd = std::move(spawned->stdin_pipe());
    // write_line() has to keep to a deadline and a stop token, which a write blocked on a full
    // pipe could not do.
    util::sys::set_nonblocking(connection->stdin_fd.get());
    // Both output pipes are taken out before *spawned is moved into the connection; from here they
    // belong to the reader thread.
    auto out = std::move(spawned->stdout_pipe());
    auto err = std::move(spawned->stderr_pipe());
    connection->child.emplace(std::move(*spawned));
    // A shared_ptr held by the thread would make the connection keep itself alive. The raw pointer
    // stays valid because the object does not move when its shared_ptr does, and the destructor
    // joins the thread first.
    Connection* raw = connection.get();
    connection->reader = std::jthread([raw, out = std::move(out), err = std::move(err)](std::stop_token token) mutable {
        // The reader must not end the process: a throw (out of memory on a
        // flood of output) ends the connection instead.
        try {
            raw->read_loop(std::move(token), std::move(out), std::move(err));
        } catch (const std::exception& e) {
            // Building the message can throw again when memory is short, and an exception that
            // leaves a thread function ends the process.
            try {
                raw->finish(std::string("reading the server's output: ") + e.what());
            } catch (...) {
            }
        }
    });
    // Set before the handshake because request() and notify() work through connection_. It stays
    // set when the handshake fails, so stderr_tail() can still show why the server gave up.
    connection_ = std::move(connection);

    json init_params = {{"capabilities", json::object()},
                        {"clientInfo", {{"name", "orvik-agent"}, {"version", "0.1.0"}}},
                        {"protocolVersion", "2024-11-05"}};
    if (auto initialized = request("initialize", std::move(init_params), stop); !initialized) {
        return std::unexpected(initialized.error());
    }
    // The protocol places this between the answer to initialize and the first ordinary request. A
    // failed write is not reported here; the tools/list that follows has to meet it.
    notify("notifications/initialized", json::object());

    std::vector<McpToolInfo> listed;
    json params = json::object();
    for (std::size_t page = 0; page < kMaxToolPages; ++page) {
        auto result = request("tools/list", params, stop);
        if (!result) return std::unexpected(result.error());
        auto tools = parse_tool_list(*result);
        listed.insert(listed.end(), std::make_move_iterator(tools.begin()), std::make_move_iterator(tools.end()));
        const json* cursor = orvik::json::find_member(*result, "nextCursor");
        // A missing, non-string or empty cursor ends the listing. Any other is sent back as it
        // came: after "1" the next params are {"cursor":"1"}. It is copied, since the pointer
        // leads into result, which ends with this pass.
        if (!cursor || !cursor->is_string() || cursor->get_ref<const std::string&>().empty()) break;
        params = {{"cursor", *cursor}};
    }
    // Locked only once the listing is finished, so tools() never sees half of it and a failed page
    // leaves the previous list as it was.
    std::lock_guard lock(tools_mutex_);
    tools_ = std::move(listed);
    return {};
}

Result<json> McpClient::request(std::string_view method, json params, std::stop_token stop) {
    const std::uint64_t id = next_request_id();
    // Serialised before the exchange is claimed, so other callers do not wait for it. dump()
    // writes the compact form with control characters escaped, so no newline inside the text can
    // split the message.
    const std::string text =
        orvik::json::dump(json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}});
    if (!connection_) return std::unexpected(failure("MCP client not connected (no stdin)"));
    Connection& c = *connection_;
    // One deadline covers waiting for the exchange, writing and waiting for the answer, so a call
    // queued behind a slow one spends its own time there.
    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
    const auto timed_out = [&] {
        return std::unexpected(failure("MCP server did not answer '" + std::string(method) + "' within " +
                                       std::to_string(config_.timeout_ms) + "ms"));
    };
    if (!c.claim(deadline, stop)) {
        // Asked first, so a stopped call is reported as stopped even when its deadline has passed
        // as well.
        if (stop.stop_requested()) return std::unexpected(failure("MCP request stopped"));
        return timed_out();
    }
    // Declared only after claim() has succeeded: the returns above must not release an exchange
    // they do not hold, and every return below must.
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
            // The wait returns the predicate's value, so a line already queued is still taken when
            // the deadline has just passed or a stop was requested.
            if (!c.queue_cv.wait_until(lock, stop, deadline, [&] { return !c.lines.empty() || c.eof; })) {
                if (stop.stop_requested()) return std::unexpected(failure("MCP request stopped"));
                return timed_out();
            }
            // Reached only at the end of the stream with nothing left to take, so an answer sent
            // just before the server exits is still delivered.
            if (c.lines.empty()) {
                if (c.read_error) return std::unexpected(failure("read from MCP server stdout failed: " + *c.read_error));
                return std::unexpected(failure("MCP server returned empty response"));
            }
            line = std::move(c.lines.front());
            c.lines.pop_front();
            c.queued_bytes -= line.size();
        }
        // Parsed outside the lock, so the reader can go on queueing. A line that does not settle
        // this id, such as the late answer to a request that timed out, is dropped and the loop
        // waits on under the same deadline.
        if (auto answer = read_answer_line(line, id)) return std::move(*answer);
    }
}

// A message without an id gets no answer, so there is nothing to wait for. The write still has the
// configured time limit, so a server that has stopped reading cannot hold the caller without end.
void McpClient::notify(std::string_view method, json params) {
    if (!connection_) return;
    const std::string text = orvik::json::dump(json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}});
    bool timed_out = false;
    (void)connection_->write_line(text, Clock::now() + std::chrono::milliseconds(config_.timeout_ms), {}, timed_out);
}

// Returns a copy made under the lock, so a later connect() cannot change the list in the caller's
// hands.
std::vector<McpToolInfo> McpClient::tools() const {
    std::lock_guard lock(tools_mutex_);
    return tools_;
}

Result<json> McpClient::call_tool(std::string_view name, json arguments, std::stop_token stop) {
    return request("tools/call", json{{"arguments", std::move(arguments)}, {"name", std::string(name)}}, std::move(stop));
}

// The tail is guarded by the same mutex as the line queue, hence the copy under that lock. It can
// be read after the server has exited, as long as the connection is kept.
std::string McpClient::stderr_tail() const {
    if (!connection_) return {};
    std::lock_guard lock(connection_->queue_mutex);
    return connection_->stderr_tail;
}

}  // namespace orvik::mcp
