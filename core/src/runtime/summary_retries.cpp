// RetriedSummaryRequests: the retry loop of a compaction's summary request.
#include "runtime/summary_retries.hpp"

#include "trace/trace.hpp"

namespace orvik::runtime {
// Sends a summary request again until it succeeds, the error is not retryable, the attempts run
// out or a stop is requested. The two helpers look inside the provider error: one reads the wait
// the service asked for, the other ends the retries when a time-out meets a leaving client.
std::optional<std::uint64_t> retry_after_seconds(const AgentError& error) {
    const ProviderError* provider = error.provider_error();
    const auto* http = provider ? std::get_if<ProviderError::Http>(&provider->kind) : nullptr;
    return http ? http->retry_after_s : std::nullopt;
}

bool timed_out_while_leaving(const AgentConfig& config, const AgentError& error) {
    const ProviderError* provider = error.provider_error();
    return provider && std::holds_alternative<ProviderError::Timeout>(provider->kind) && config.client_leaving &&
           config.client_leaving->load();
}

Result<provider::ChatResponse> RetriedSummaryRequests::complete(provider::ChatRequest request,
                                                                std::stop_token stop) const {
    const RetryPolicy& policy = config_.retry_policy;
    for (std::uint64_t attempt = 1;; ++attempt) {
        // With max_retries = 2, attempts 1 and 2 send a copy and keep the request, and attempt 3
        // is the last and may move it.
        const bool last = attempt > policy.max_retries;
        auto reply = inner_.complete(last ? std::move(request) : request, stop);
        if (reply || last || stop.stop_requested() || !is_retryable(reply.error())) return reply;
        if (timed_out_while_leaving(config_, reply.error())) return reply;
        std::uint64_t delay = policy.delay_ms(attempt);
        if (const auto asked = retry_after_seconds(reply.error())) {
            if (*asked > kMaxRetryAfterSeconds) return reply;
            // The longer wait wins: a back-off of 500 ms and an asked 3 s give 3000 ms. The limit
            // above keeps the product at 60000 or less.
            delay = std::max(delay, *asked * 1000);
        }
        trace::warn("orvik_agent::runtime::compaction_phase", "summary request failed, retrying",
                    {{"attempt", attempt}, {"delay_ms", delay}, {"error", reply.error().display()}});
        if (async::sleep_for(std::chrono::milliseconds(delay), stop, clock_) != async::SleepResult::Elapsed)
            return std::unexpected(AgentError::cancelled());
    }
}

}  // namespace orvik::runtime
