/*
 * Builds, prints and classifies the errors of model calls and of the layers above them. The named
 * constructors put their arguments into one alternative of a variant, and display() visits that
 * variant to choose the wording. A provider failure travels inside an AgentError, whose display()
 * puts a prefix before the inner text. The retry and overflow tests both go through
 * provider_error(), so they answer false for an AgentError of another variant.
 */
#include "types/error.hpp"

#include "util/unicode.hpp"

#include <fmt/format.h>

#include <array>

namespace orvik {

ProviderError::ProviderError(Kind k) : kind(std::move(k)) {}
ProviderError::ProviderError(const ProviderError&) = default;
ProviderError::ProviderError(ProviderError&&) noexcept = default;
ProviderError& ProviderError::operator=(const ProviderError&) = default;
ProviderError& ProviderError::operator=(ProviderError&&) noexcept = default;
ProviderError::~ProviderError() = default;

// Leaves retry_after_s unset; a caller that knows the delay has to set it on the Http alternative
// afterwards.
ProviderError ProviderError::http(std::uint16_t status, std::string message) {
    return ProviderError(Http{status, std::move(message)});
}
ProviderError ProviderError::network(std::string text) { return ProviderError(Network{std::move(text)}); }
ProviderError ProviderError::api(std::string text) { return ProviderError(Api{std::move(text)}); }
ProviderError ProviderError::timeout(std::string limit) { return ProviderError(Timeout{std::move(limit)}); }
ProviderError ProviderError::stream_ended() { return ProviderError(StreamEnded{}); }
ProviderError ProviderError::invalid_response(std::string text) {
    return ProviderError(InvalidResponse{std::move(text)});
}
ProviderError ProviderError::other(std::string text) { return ProviderError(Other{std::move(text)}); }

AgentError::AgentError(Kind k) : kind(std::move(k)) {}
AgentError::AgentError(ProviderError error) : kind(Provider{std::move(error)}) {}
AgentError::AgentError(const AgentError&) = default;
AgentError::AgentError(AgentError&&) noexcept = default;
AgentError& AgentError::operator=(const AgentError&) = default;
AgentError& AgentError::operator=(AgentError&&) noexcept = default;
AgentError::~AgentError() = default;

// The braces here and in the functions below convert through AgentError(Kind), so that constructor
// has to stay non-explicit for them to compile.
AgentError AgentError::config(std::string text) { return {Config{std::move(text)}}; }
AgentError AgentError::validation(std::string text) { return {Validation{std::move(text)}}; }
AgentError AgentError::permission_denied(std::string text) { return {PermissionDenied{std::move(text)}}; }
AgentError AgentError::tool_not_found(std::string name) { return {ToolNotFound{std::move(name)}}; }
AgentError AgentError::tool_execution(std::string tool, std::string message) {
    return {ToolExecution{std::move(tool), std::move(message)}};
}
AgentError AgentError::max_iterations(std::uint64_t limit) { return {MaxIterations{limit}}; }
// Keeps the last failure as text only. provider_error() is then null, so is_retryable() says no
// even when the text tells of an HTTP 429, and a spent retry loop is not started again.
AgentError AgentError::retries_exhausted(std::uint64_t attempts, std::string last_error) {
    return {ProviderRetriesExhausted{attempts, std::move(last_error)}};
}
AgentError AgentError::cancelled() { return {Cancelled{}}; }

// The last branch serves Other, whose text is shown without a prefix. A new alternative that also
// has a `text` member would fall into it without a compile error, so give it a branch of its own.
std::string ProviderError::display() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Http>) return fmt::format("HTTP {}: {}", k.status, k.message);
            else if constexpr (std::is_same_v<K, Network>) return "network error: " + k.text;
            else if constexpr (std::is_same_v<K, Api>) return "API error: " + k.text;
            else if constexpr (std::is_same_v<K, Timeout>) return k.limit.empty() ? "timeout" : "timeout (" + k.limit + ")";
            else if constexpr (std::is_same_v<K, StreamEnded>) return "stream ended unexpectedly";
            else if constexpr (std::is_same_v<K, InvalidResponse>) return "invalid response: " + k.text;
            else return k.text;
        },
        kind);
}

// The pointer leads into this object: it is valid only while the error lives and `kind` is not
// assigned a new value.
const ProviderError* AgentError::provider_error() const {
    const auto* p = std::get_if<Provider>(&kind);
    return p ? &p->error : nullptr;
}

// Prefixes nest: a Provider holding Http{429, "slow down"} reads "provider error: HTTP 429: slow
// down". The final branch stands for Cancelled, but a new alternative without a branch would
// compile and read "cancelled" as well.
std::string AgentError::display() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Provider>) return "provider error: " + k.error.display();
            else if constexpr (std::is_same_v<K, Config>) return "configuration error: " + k.text;
            else if constexpr (std::is_same_v<K, Validation>) return "validation error: " + k.text;
            else if constexpr (std::is_same_v<K, PermissionDenied>) return "permission denied: " + k.text;
            else if constexpr (std::is_same_v<K, ToolNotFound>) return "tool not found: " + k.name;
            else if constexpr (std::is_same_v<K, ToolExecution>)
                return fmt::format("tool `{}` failed: {}", k.tool, k.message);
            else if constexpr (std::is_same_v<K, MaxIterations>)
                return fmt::format("maximum tool iterations reached: {}", k.limit);
            else if constexpr (std::is_same_v<K, ProviderRetriesExhausted>)
                return fmt::format("provider retries exhausted after {} attempts: {}", k.attempts, k.last_error);
            else return "cancelled";
        },
        kind);
}

// Goes by the variant and never by the message text. StreamEnded, Api, InvalidResponse and Other
// therefore count as final, whatever their text says.
bool is_retryable(const AgentError& error) {
    const ProviderError* p = error.provider_error();
    if (!p) return false;
    if (std::holds_alternative<ProviderError::Network>(p->kind)) return true;
    if (std::holds_alternative<ProviderError::Timeout>(p->kind)) return true;
    // Both ends of the 5xx range are included: 500 and 599 are retried, 499 and 600 are not. Among
    // the 4xx codes only 429 is, so a 408 is final although the Timeout variant is retried.
    if (const auto* http = std::get_if<ProviderError::Http>(&p->kind))
        return http->status == 429 || (http->status >= 500 && http->status <= 599);
    return false;
}

namespace {

// Plain substring search, so "token" also matches "tokens". The needles must be written in lower
// case, since the text arrives lowered and an upper-case needle would not match.
template <std::size_t N>
bool contains_any(const std::string& lowered, const std::array<std::string_view, N>& needles) {
    for (auto needle : needles)
        if (lowered.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

// The overflow is recognised by words in the service's message, and which words count depends on
// the variant that carries it.
bool is_context_overflow(const AgentError& error) {
    const ProviderError* p = error.provider_error();
    if (!p) return false;
    if (const auto* http = std::get_if<ProviderError::Http>(&p->kind)) {
        // Only a 400 has its message searched; a 413 with the very same text is not taken for an
        // overflow.
        if (http->status != 400) return false;
        static constexpr std::array<std::string_view, 7> kHttpWords{
            "context", "token", "too long", "too large", "exceeds", "maximum", "length"};
        return contains_any(util::to_lower(http->message), kHttpWords);
    }
    if (const auto* api = std::get_if<ProviderError::Api>(&p->kind)) {
        // Shorter than the HTTP list, as no status narrows the case here: "request exceeds maximum
        // length" is an overflow with a 400 but not as an Api error.
        static constexpr std::array<std::string_view, 3> kApiWords{"context", "token", "too long"};
        return contains_any(util::to_lower(api->text), kApiWords);
    }
    // The other variants are not searched, so Other{"context length exceeded"} is no overflow.
    return false;
}

}  // namespace orvik
