// The summary request of a compaction, retried as a turn's model call is.
#pragma once

#include <cstdint>
#include <optional>

#include "async/deadline.hpp"
#include "provider/traits.hpp"
#include "runtime/agent_config.hpp"

namespace orvik::runtime {

// The longest wait a service may ask for before a retry; a longer one fails the call at once.
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 60;

// The wait in seconds a service's Retry-After asked for with this failure, if any.
std::optional<std::uint64_t> retry_after_seconds(const AgentError& error);

// True when `error` is a time-out and the session's client has said it is
// leaving: the request is not sent again, nobody waits for its answer.
bool timed_out_while_leaving(const AgentConfig& config, const AgentError& error);

// The provider as a compaction sees it: a summary request that fails in a way
// worth retrying (a time-out, a network error, a busy service) is sent again
// with the session's retry policy and back-off, so a silent service ends the
// compaction after the same number of attempts as a turn's request (a time-out
// after the client said it is leaving is not retried). Borrows `inner` and
// `config`; everything else is passed through.
class RetriedSummaryRequests final : public provider::ModelProvider {
public:
    RetriedSummaryRequests(const provider::ModelProvider& inner, const AgentConfig& config,
                           const async::Clock& clock = async::steady_clock())
        : inner_(inner), config_(config), clock_(clock) {}

    Result<provider::ChatResponse> complete(provider::ChatRequest request, std::stop_token stop = {}) const override;
    provider::ProviderStream stream(provider::ChatRequest request) const override {
        return inner_.stream(std::move(request));
    }
    provider::ProviderStream stream_with_history(std::span<const Message> history,
                                                 provider::ChatRequest request) const override {
        return inner_.stream_with_history(history, std::move(request));
    }
    std::uint64_t count_tokens(std::string_view text) const override { return inner_.count_tokens(text); }

private:
    const provider::ModelProvider& inner_;
    const AgentConfig& config_;
    const async::Clock& clock_;
};

}  // namespace orvik::runtime
