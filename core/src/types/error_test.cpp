/*
 * Pins the display text, the retry answer and the overflow answer of the errors in one table, so a
 * change to any of the three shows up against the same row. The texts are compared whole, so
 * rewording a prefix means changing the rows too. A second test asks ProviderError for its text
 * directly, without the AgentError around it.
 */
#include "types/error.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

// `error` is an AgentError, yet rows may start from a ProviderError, because the converting
// constructor wraps it. That is why their expected texts begin with "provider error: ".
struct Case {
    AgentError error;
    std::string display;
    bool retryable;
    bool overflow;
};

TEST(AgentError, DisplayRetryAndOverflowTable) {
    using P = ProviderError;
    // The rows sit on the edges of the rules: 499 and 500, 599 and 600 for retries, and one
    // context-length message under both 400 and 413 for overflow. Upper-case messages check that
    // case is ignored. The retries_exhausted row carries a 429 as text only and must not be
    // retryable.
    const Case cases[] = {
        {P::http(429, "slow down"), "provider error: HTTP 429: slow down", true, false},
        {P::http(500, "x"), "provider error: HTTP 500: x", true, false},
        {P::http(503, "x"), "provider error: HTTP 503: x", true, false},
        {P::http(599, "x"), "provider error: HTTP 599: x", true, false},
        {P::http(499, "x"), "provider error: HTTP 499: x", false, false},
        {P::http(600, "x"), "provider error: HTTP 600: x", false, false},
        {P::http(408, "x"), "provider error: HTTP 408: x", false, false},
        {P::http(400, "This model's maximum context length is 65536"),
         "provider error: HTTP 400: This model's maximum context length is 65536", false, true},
        {P::http(413, "This model's maximum context length is 65536"),
         "provider error: HTTP 413: This model's maximum context length is 65536", false, false},
        {P::http(400, "bad field"), "provider error: HTTP 400: bad field", false, false},
        {P::http(400, "REQUEST EXCEEDS limit"), "provider error: HTTP 400: REQUEST EXCEEDS limit", false, true},
        {P::network("connection refused"), "provider error: network error: connection refused", true, false},
        {P::timeout(), "provider error: timeout", true, false},
        {P::stream_ended(), "provider error: stream ended unexpectedly", false, false},
        {P::api("Token limit hit"), "provider error: API error: Token limit hit", false, true},
        {P::api("request exceeds maximum length"), "provider error: API error: request exceeds maximum length", false,
         false},
        {P::api("ÜBER CONTEXT"), "provider error: API error: ÜBER CONTEXT", false, true},
        {P::invalid_response("missing choices"), "provider error: invalid response: missing choices", false, false},
        {P::other("context length exceeded"), "provider error: context length exceeded", false, false},
        {P::other(""), "provider error: ", false, false},
        {AgentError::config("bad"), "configuration error: bad", false, false},
        {AgentError::validation("v"), "validation error: v", false, false},
        {AgentError::permission_denied("no"), "permission denied: no", false, false},
        {AgentError::tool_not_found("Nope"), "tool not found: Nope", false, false},
        {AgentError::tool_execution("Bash", "boom"), "tool `Bash` failed: boom", false, false},
        {AgentError::max_iterations(50), "maximum tool iterations reached: 50", false, false},
        {AgentError::retries_exhausted(4, AgentError(P::http(429, "rate limited")).display()),
         "provider retries exhausted after 4 attempts: provider error: HTTP 429: rate limited", false, false},
        {AgentError::cancelled(), "cancelled", false, false},
    };
    for (const auto& c : cases) {
        // The expected text names the failing row in the output; as the checks below are
        // non-fatal, the remaining rows still run.
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        // Both answers are checked on every row, so a widened rule that starts to catch an
        // unrelated variant fails here.
        EXPECT_EQ(is_retryable(c.error), c.retryable);
        EXPECT_EQ(is_context_overflow(c.error), c.overflow);
    }
}

// Called on the ProviderError itself, where no outer prefix is added; the table reaches these
// texts only through an AgentError.
TEST(ProviderError, OtherDisplaysTextAlone) {
    EXPECT_EQ(ProviderError::other("").display(), "");
    EXPECT_EQ(ProviderError::other("plain").display(), "plain");
}

}  // namespace
}  // namespace orvik
