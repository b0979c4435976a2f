// The state of a started MCP server, shared by the client and the thread that reads the server's output.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "mcp/client.hpp"
#include "mcp/client_support.hpp"
#include "platform/process.hpp"
#include "util/unique_fd.hpp"

namespace orvik::mcp {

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
                                          bool& timed_out);
    void close_stdin();
    void take_line(std::string line, std::stop_token stop);
    bool queue_is_full();
    void finish(std::optional<std::string> error);
    void keep_stderr(std::string_view chunk);
    void read_loop(std::stop_token stop, util::UniqueFd out, util::UniqueFd err);
    // Claims the exchange for one request; false when stopped or out of time first.
    bool claim(Clock::time_point deadline, std::stop_token stop);
    void release();
};

}  // namespace orvik::mcp
