// The DeepSeek chat-completions provider: one client per API key and model.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "provider/traits.hpp"

namespace orvik::deepseek {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.deepseek.com";
// When set and not empty, replaces the default base URL (tests point the
// provider at a loopback server with it).
inline constexpr std::string_view kBaseUrlVariable = "ORVIK_DEEPSEEK_BASE_URL";
inline constexpr std::string_view kUserAgent = "orvik_agent/0.1.2";

// How long a reply that has started sending data may go without a data event
// (a data line with content; in a one-piece reply, a byte that is not blank)
// before it fails as a time-out, retried like any other: the server stalled,
// the connection is dead. Keep-alive comments and blank lines are no data.
// Waiting for the headers has the same limit, and so has a reply that sends
// nothing at all, not even a keep-alive. Time while this process was stopped
// does not count.
inline constexpr std::chrono::milliseconds kStreamStallTimeout = std::chrono::seconds(60);
// How long a reply may go with no data event at all, keep-alives or not, before
// it fails the same way: the service may queue a request for minutes, but a
// request always ends. The setting [agent] provider_wait_limit_secs replaces it.
inline constexpr std::chrono::milliseconds kDefaultWaitLimit = std::chrono::seconds(900);
// Tests that run the program shorten the stall limit with this (milliseconds,
// at most the limit itself); it is no setting, and nothing else reads it.
inline constexpr std::string_view kTestStallVariable = "ORVIK_TEST_STALL_TIMEOUT_MS";
// The same for the wait limit, which it replaces whatever the configuration says
// (the user's file may not set less than 10 s).
inline constexpr std::string_view kTestWaitVariable = "ORVIK_TEST_WAIT_LIMIT_MS";
// The most body one reply may send, streamed or in one piece. Far above what
// 128000 output tokens can take, so only a server that never stops (one
// endless line, reasoning without end) reaches it, and fails instead of
// exhausting memory.
inline constexpr std::size_t kMaxReplyBytes = std::size_t(256) << 20;

struct DeepSeekConfig {
    std::string api_key;
    std::string model;
    std::string base_url;
    std::chrono::milliseconds stall_timeout = kStreamStallTimeout;
    std::chrono::milliseconds wait_limit = kDefaultWaitLimit;
    // Where wait_limit comes from, for the time-out it ends in ("`[agent]
    // provider_wait_limit_secs` in /p/.orvik.toml"); empty: the default.
    std::string wait_limit_setting{};
    std::size_t max_reply_bytes = kMaxReplyBytes;
};

// ORVIK_DEEPSEEK_BASE_URL when set and not empty, else the default; not yet checked.
std::string configured_base_url();

// The key and model with the default base URL, or ORVIK_DEEPSEEK_BASE_URL
// when that may carry the key (https, or http on a loopback host); else the
// reason it was refused.
std::expected<DeepSeekConfig, std::string> deepseek_config_with_defaults(std::string api_key, std::string model);

// The wait limit kTestWaitVariable asks for, if it is a valid one.
std::optional<std::chrono::milliseconds> wait_limit_for_tests();

// Sends conversations to the chat-completions endpoint, streamed or in one
// piece. Immutable after construction; copies share one connection pool, and
// the streams and calls it starts keep that shared state alive. Safe to use
// from several threads at once.
class DeepSeekClient final : public provider::ModelProvider {
public:
    explicit DeepSeekClient(DeepSeekConfig config);

    Result<provider::ChatResponse> complete(provider::ChatRequest request, std::stop_token stop = {}) const override;
    provider::ProviderStream stream(provider::ChatRequest request) const override;
    provider::ProviderStream stream_with_history(std::span<const Message> history,
                                                 provider::ChatRequest request) const override;
    std::uint64_t count_tokens(std::string_view text) const override;

    const std::string& model() const noexcept;
    // The key the requests carry; diagnostics redact it from failure records.
    const std::string& api_key() const noexcept;
    const std::string& chat_completions_url() const noexcept;
    const std::string& beta_chat_completions_url() const noexcept;
    const std::string& beta_completions_url() const noexcept;
    const std::string& models_url() const noexcept;
    const std::string& balance_url() const noexcept;

    struct State;

private:
    std::shared_ptr<const State> state_;
};

DeepSeekClient new_deepseek_client(DeepSeekConfig config);

}  // namespace orvik::deepseek
