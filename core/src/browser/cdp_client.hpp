// The DevTools protocol client: one WebSocket connection to a page target, one command at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "types/error.hpp"

namespace orvik::browser {

// A connection to one page target's debugger URL. Frames are read only inside
// cdp_call: events that arrive between commands wait in the connection and the
// next call skips them. Owned by its BrowserSession; one thread at a time (the
// holder of the session lock).
class CdpClient {
public:
    // A hung page must not hold its session forever: each command waits at most this long.
    static constexpr std::chrono::seconds kCallTimeout{30};

    // Opens the WebSocket (no Origin header: Chromium refuses handshakes that
    // carry one). Fails with "failed to connect CDP websocket: {}" of tool "BrowserStart".
    static Result<CdpClient> connect(std::string_view ws_url, std::stop_token stop = {});

    CdpClient(CdpClient&&) noexcept;
    CdpClient& operator=(CdpClient&&) noexcept;
    ~CdpClient();

    // The id the next command will carry; 1 for a new client.
    std::uint64_t next_id() const noexcept;
    // Tests shorten the bound.
    void set_call_timeout(std::chrono::milliseconds timeout) noexcept;

    // The system-unique id of the isolated world context `id` the browser
    // announced; nothing once it is destroyed. Events are read only inside
    // cdp_call, so this is as of the last call.
    std::optional<std::string> isolated_context(std::int64_t id) const;
    // Whether the context with that unique id is still alive as of the last call.
    bool is_live_context(std::string_view unique_id) const;

    struct Impl;

private:
    explicit CdpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend Result<nlohmann::json> cdp_call(CdpClient&, std::string_view, const nlohmann::json&, std::stop_token);
};

// Sends one command and returns its reply's `result` (null when it has none).
// Events, stale replies and objects without an integer `id` are skipped. A
// stop request returns Cancelled; the reply, when it comes, is skipped by a
// later call. Errors are ToolExecution of tool "Browser".
Result<nlohmann::json> cdp_call(CdpClient& client, std::string_view method, const nlohmann::json& params,
                                std::stop_token stop = {});

}  // namespace orvik::browser
